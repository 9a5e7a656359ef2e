#pragma once
// The list of browser origins allowed to call the service from another origin, as the
// setting writes it: exact origins separated by commas, or "*" alone for any origin.

#include "core/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace config {

/// The origins of `text`, each as a browser serializes it in its Origin header
/// ("https://quiz.example", "http://127.0.0.1:8080"); blanks around the commas are
/// dropped. Empty text gives an empty list (nothing allowed). "*" alone gives {"*"}.
/// An entry a browser could never send (a path, upper case, a default port, "null")
/// fails with the entry and the reason, so that a typo does not silently allow nothing.
core::Result<std::vector<std::string>> ParseAllowedOrigins(std::string_view text);

}  // namespace config
