#include "support/symbolizer.hpp"

#include QUIZ_BACKTRACE_HEADER

#include <dlfcn.h>

#include <boost/core/demangle.hpp>

#include <cstdint>

namespace support {
namespace {

void IgnoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

int IgnorePcInfo(void* /*data*/, std::uintptr_t /*pc*/, const char* /*file*/, int /*line*/,
                 const char* /*function*/) {
  return 0;
}

// Made on first use, with the executable found by libbacktrace itself. Threaded: lookups
// from several threads at once share the tables it builds as they are needed.
backtrace_state* State() {
  static backtrace_state* const kState = [] {
    backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
    // The debug information is read at the first lookup, and threads whose first lookups
    // come at once would each read a copy and keep all but one for no one (a burst of
    // failures logs on every loop at once). One lookup under this initialisation's guard
    // reads it once; threads that come meanwhile wait for it.
    if (state)
      backtrace_pcinfo(state, reinterpret_cast<std::uintptr_t>(&IgnorePcInfo), IgnorePcInfo,
                       IgnoreError, nullptr);
    return state;
  }();
  return kState;
}

// Called once per inlined level, innermost first: the last call, the function the code
// was inlined into, is the one kept.
int KeepPcInfo(void* data, std::uintptr_t /*pc*/, const char* file, int line,
               const char* function) {
  auto& frame = *static_cast<Frame*>(data);
  if (file) frame.file = file;
  frame.line = line > 0 ? static_cast<std::size_t>(line) : 0;
  if (function) frame.function = function;
  return 0;
}

void KeepSymbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                std::uintptr_t /*size*/) {
  if (symbol) static_cast<Frame*>(data)->function = symbol;
}

}  // namespace

Frame Describe(const void* pc) {
  Frame frame;
  if (!pc) return frame;
  backtrace_state* state = State();
  const auto address = reinterpret_cast<std::uintptr_t>(pc);
  if (state) backtrace_pcinfo(state, address, KeepPcInfo, IgnoreError, &frame);
  Dl_info info{};
  if (::dladdr(const_cast<void*>(pc), &info) != 0 && info.dli_sname) {
    frame.function = info.dli_sname;
  } else if (state) {
    // The symbol table's (linkage) name, where there is one, wins over the debug name.
    backtrace_syminfo(state, address, KeepSymbol, IgnoreError, &frame);
  }
  if (!frame.function.empty()) frame.function = boost::core::demangle(frame.function.c_str());
  return frame;
}

}  // namespace support
