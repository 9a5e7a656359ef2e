#pragma once
// Base64 decoders for the two places the middleware meets it: the segments of a compact
// token (unpadded base64url) and the body of a PEM block (standard alphabet, padded, with
// line breaks). Both are strict about their alphabet and refuse rather than guess.

#include <memory_resource>
#include <string>
#include <string_view>

namespace auth {

/// Decodes unpadded base64url into `out` (replacing its contents). Fails on "=", on any
/// byte outside the alphabet, on a length no encoding has, and on non-zero trailing bits,
/// so each byte string has exactly one accepted encoding.
bool DecodeBase64Url(std::string_view in, std::string& out);
bool DecodeBase64Url(std::string_view in, std::pmr::string& out);

/// Decodes a PEM body: the standard alphabet with "=" padding at the end only; spaces,
/// tabs and line breaks anywhere are skipped. Fails on anything else.
bool DecodePemBase64(std::string_view in, std::string& out);
bool DecodePemBase64(std::string_view in, std::pmr::string& out);

}  // namespace auth
