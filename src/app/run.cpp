#include "app/runner.hpp"

#include "app/idle_trim.hpp"
#include "app/large_blocks.hpp"
#include "app/stop_signal.hpp"
#include "form/block_pool.hpp"
#include "form/form_memory.hpp"
#include "support/plain_line.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <limits>

namespace app {

namespace {

RunDeps ServiceDeps() {
  RunDeps deps;
  deps.wire = wiring::Wire;
  deps.newServer = [](http::ServerConfig c) { return http::NewServer(std::move(c)); };
  deps.serviceManager = ServiceManager::FromEnvironment();
  return deps;
}

}  // namespace

core::Status Run(core::Context ctx, config::Config cfg) {
  return Run(std::move(ctx), std::move(cfg), ServiceDeps());
}

void RaiseOpenFileLimit() {
  // The connection cap, temporary files and outbound connections all need descriptors;
  // a soft limit of 1024 would cut them short long before the hard limit does.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

int Main() {
  ReturnLargeBlocksToTheSystem();
  auto cfg = config::LoadConfig();
  if (!cfg) {
    support::WritePlainLine(stderr, "Failed to load config " + cfg.error().Text());
    return 1;
  }
  RaiseOpenFileLimit();
  StopSignalContext stop;
  // A quiet process gives back its form blocks kept for reuse too: the next burst maps
  // them afresh, and until then the memory is the system's. Requests that end while the
  // process is quiet (uploads that waited on the store) move the form memory: another
  // trim follows.
  IdleTrimmer::Options trimming;
  trimming.workMemory = [] { return form::FormMemoryUse().inUse; };
  IdleTrimmer trimmer(std::move(trimming), [] {
    form::FreePooledBlocks(std::numeric_limits<std::size_t>::max());
    malloc_trim(0);
  });
  RunDeps deps = ServiceDeps();
  deps.drainCut = stop.Repeated();
  auto st = Run(stop.Context(), std::move(*cfg), std::move(deps));
  if (!st) {
    support::WritePlainLine(stderr, "App exited with error " + st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace app
