#pragma once
// The few lines written without the structured logger: before it exists, after it is
// gone, and by the fault catcher. Each goes out in one write and is flushed at once.

#include <cstdio>
#include <source_location>
#include <string_view>

namespace support {

/// "YYYY/MM/DD HH:MM:SS <text>\n" in local time.
void WritePlainLine(std::FILE* out, std::string_view text);

/// "YYYY/MM/DD HH:MM:SS.uuuuuu file.cpp:NN: [Error] Recovered from a panic <description>\n",
/// naming the source file (without its directories) and line of `where`.
void WriteFaultLine(std::FILE* out, std::string_view description,
                    std::source_location where = std::source_location::current());

}  // namespace support
