#pragma once
// What browsers on other origins are allowed, as the settings write it: the origins
// (exact origins separated by commas, or "*" alone for any origin) and the extra request
// header fields (names separated by commas).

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

/// The header field names of `text`, comma-separated, blanks around the commas dropped,
/// as written (browsers compare them without case). Empty text gives an empty list; an
/// entry that is no field name (a blank inside, a colon, "*") fails with the entry.
core::Result<std::vector<std::string>> ParseHeaderNames(std::string_view text);

}  // namespace config
