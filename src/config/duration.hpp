#pragma once
// Durations as the configuration writes them: "60s", "500ms", "2m", "1m30s", "1.5s";
// "0" alone is zero. Units: ns, us, ms, s, m, h. No sign, no blanks.

#include "core/error.hpp"

#include <chrono>
#include <string_view>

namespace config {

/// The duration `text` names, or a failure that quotes it.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace config
