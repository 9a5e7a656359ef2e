#pragma once
// Values shown inside failure texts.

#include <string>
#include <string_view>

namespace support {

/// `text` in double quotes, with quotes and backslashes escaped and control bytes as
/// \xNN, so that a rejected value is visible exactly (" true" shows its blank).
std::string Quote(std::string_view text);

}  // namespace support
