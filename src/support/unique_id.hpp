#pragma once
// Unique names for stored images: 12 bytes (creation second, host, process, counter)
// written as 20 characters of lower-case extended-hex base 32. Names of one process are
// distinct while fewer than 2^24 are made per second, and their text order follows the
// second they were made in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

inline constexpr std::string_view kUniqueIdAlphabet = "0123456789abcdefghijklmnopqrstuv";
inline constexpr std::size_t kUniqueIdLength = 20;

using UniqueIdBytes = std::array<std::uint8_t, 12>;

/// A new identifier for the current second. Safe to call from any thread.
std::string NewUniqueId();

/// A new identifier, as NewUniqueId, written over `out`: storage `out` already has is
/// reused, so a string kept for it allocates only once.
void AssignNewUniqueId(std::string& out);

/// A new identifier as if made at `unixSeconds` (the same host, process and counter).
std::string NewUniqueIdAt(std::uint32_t unixSeconds);

/// The text form of 12 identifier bytes: 5 bits per character, most significant first;
/// the last character carries the final bit and four zero bits.
std::string EncodeUniqueId(const UniqueIdBytes& bytes);

}  // namespace support
