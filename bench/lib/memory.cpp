#include "benchlib/memory.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace benchlib {
namespace {

// The value of the status line "name:   value", as written.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

}  // namespace

std::int64_t RssKiB(pid_t pid) {
  return std::atoll(StatusField(pid, "VmRSS").c_str());
}

std::int64_t PeakRssKiB(pid_t pid) {
  return std::atoll(StatusField(pid, "VmHWM").c_str());
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace benchlib
