// Logs the process's first error records from THREADS threads at once (argv[1]) and
// prints how many mappings of the executable they added: the views of its debug
// information that naming their stack traces opened. Started by logger_test, which
// compares one thread's figure with many threads'.

#include "support/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

int MappingsOfTheExecutable() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() > exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0)
      ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  std::FILE* sink = std::tmpfile();
  auto log = support::Logger::New(support::Logger::Mode::kProduction, sink);
  if (!log || threads < 1) return 2;
  const int before = MappingsOfTheExecutable();
  std::latch start(threads);
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
    loggers.emplace_back([&] {
      start.arrive_and_wait();
      (*log)->Error("first", core::Error("at once"));
    });
  for (auto& l : loggers) l.join();
  std::printf("%d\n", MappingsOfTheExecutable() - before);
  return 0;
}
