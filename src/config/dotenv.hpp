#pragma once
// Reader of .env files in the common dotenv convention: NAME=value (or NAME: value,
// optionally after "export "), comments, single quotes taken literally, double quotes
// spanning lines with \n \r escapes, and $NAME / ${NAME} replaced by the value an
// earlier entry of the same file gave NAME. One bad entry makes the whole file invalid.

#include "core/error.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

/// The file's entries in file order; a name given twice appears twice (the last wins
/// when applied).
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

core::Result<DotenvEntries> ParseDotenv(std::string_view content);

/// Reads and parses the file at `path`; any failure (missing, unreadable, bad entry)
/// comes back as a failure and nothing is returned.
core::Result<DotenvEntries> ReadDotenvFile(const std::string& path);

/// Sets each entry into the process environment unless that name is already present
/// (even with an empty value).
void ApplyDotenv(const DotenvEntries& entries);

}  // namespace config
