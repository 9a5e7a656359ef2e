#pragma once
// The JSON answers of the upload endpoints: compact text, object members in ascending
// byte order of their names, and strings safe to embed in HTML (<, >, & and the line
// and paragraph separators are written as \u escapes). Bytes that are not valid UTF-8
// come out as U+FFFD, so any file name a client sends yields well-formed JSON.
//
// Callers answer with the content type "application/json" (no charset parameter).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::string_view kJsonContentType = "application/json";

/// Appends `text` to `out` as one JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

/// {"name":"value",...}; std::map already orders its keys by unsigned byte value.
std::string JsonObject(const std::map<std::string, std::string>& members);

/// ["text",...] in the order given.
std::string JsonArray(const std::vector<std::string>& items);

}  // namespace support
