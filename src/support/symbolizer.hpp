#pragma once
// Names, source files and lines of code addresses, for the logger's stack traces.
//
// One symbol table serves the whole process. Reading the executable's debug information
// costs about 50 MiB (a view of its debug sections and the tables built from them) and,
// on the first lookup, about 0.1 s; a table per thread, as a per-thread
// symbolizer keeps, would pay both again on every event loop that ever logs an error and
// keep each copy for the life of the process.

#include <cstddef>
#include <string>

namespace support {

struct Frame {
  /// The demangled name of the function holding the address (the dynamic symbol table's
  /// name first, then the symbol table's, then the debug information's), or empty.
  std::string function;
  /// The source file and line, in the outermost function inlined there; empty and 0 when
  /// unknown.
  std::string file;
  std::size_t line = 0;
};

/// What the executable says of the code address `pc`.
Frame Describe(const void* pc);

}  // namespace support
