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

struct Found {
  std::string* function = nullptr;
  SourceLine* source = nullptr;
};

// Called once per inlined level, innermost first: the last call, the function the code
// was inlined into, is the one kept.
int KeepPcInfo(void* data, std::uintptr_t /*pc*/, const char* file, int line,
               const char* function) {
  auto& found = *static_cast<Found*>(data);
  if (found.source) {
    if (file) found.source->file = file;
    found.source->line = line > 0 ? static_cast<std::size_t>(line) : 0;
  }
  if (found.function && function) *found.function = function;
  return 0;
}

void KeepSymbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                std::uintptr_t /*size*/) {
  auto& found = *static_cast<Found*>(data);
  if (found.function && symbol) *found.function = symbol;
}

}  // namespace

std::string FunctionName(const void* pc) {
  if (!pc) return {};
  Dl_info info{};
  if (::dladdr(const_cast<void*>(pc), &info) != 0 && info.dli_sname)
    return boost::core::demangle(info.dli_sname);
  std::string name;
  if (backtrace_state* state = State()) {
    Found found{&name, nullptr};
    const auto address = reinterpret_cast<std::uintptr_t>(pc);
    // The symbol table's (linkage) name, where there is one, wins over the debug name.
    backtrace_pcinfo(state, address, KeepPcInfo, IgnoreError, &found);
    backtrace_syminfo(state, address, KeepSymbol, IgnoreError, &found);
  }
  return name.empty() ? name : boost::core::demangle(name.c_str());
}

SourceLine SourceOf(const void* pc) {
  SourceLine source;
  if (!pc) return source;
  if (backtrace_state* state = State()) {
    Found found{nullptr, &source};
    backtrace_pcinfo(state, reinterpret_cast<std::uintptr_t>(pc), KeepPcInfo, IgnoreError, &found);
  }
  return source;
}

}  // namespace support
