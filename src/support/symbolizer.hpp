#pragma once
// Names, source files and lines of code addresses, for the logger's stack traces.
//
// One symbol table serves the whole process. Reading the executable's debug information
// costs about 55 MiB (a view of its debug sections and the tables built from them) and,
// on the first lookup, a few hundred milliseconds; a table per thread, as a per-thread
// symbolizer keeps, would pay both again on every event loop that ever logs an error and
// keep each copy for the life of the process.

#include <cstddef>
#include <string>

namespace support {

struct SourceLine {
  std::string file;  // empty when unknown
  std::size_t line = 0;
};

/// The demangled name of the function holding `pc` (the dynamic symbol table's name
/// first, then the debug information's, then the symbol table's), or empty.
std::string FunctionName(const void* pc);

/// The source file and line of `pc`, in the outermost function inlined there.
SourceLine SourceOf(const void* pc);

}  // namespace support
