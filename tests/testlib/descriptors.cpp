/*
 * Resolves the links in /proc/<pid>/fd to their targets and answers the other questions from that
 * list of strings. Each call takes a fresh snapshot, so two calls can differ when the process
 * opens or closes something in between.
 */
#include "testlib/descriptors.hpp"

#include <dirent.h>
#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace testlib {

std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened gives the same empty list as a process with nothing open.
  if (dir == nullptr) return targets;
  // opendir's own descriptor shows up only when a process lists itself; -1 matches no entry.
  const int own = pid == ::getpid() ? ::dirfd(dir) : -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target);
    if (n >= 0) targets.emplace_back(target, static_cast<std::size_t>(n));  // else closed meanwhile
  }
  ::closedir(dir);
  return targets;
}

std::vector<std::string> OpenedSince(const std::vector<std::string>& before, pid_t pid) {
  std::vector<std::string> was = before, now = DescriptorTargets(pid), opened;
  std::sort(was.begin(), was.end());
  std::sort(now.begin(), now.end());
  // Needs both lists sorted. Duplicates count: "/tmp/x" once before and twice now yields it once.
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(opened));
  return opened;
}

int OpenDescriptorCount(pid_t pid) {
  return static_cast<int>(DescriptorTargets(pid).size());
}

int SocketCount(pid_t pid) {
  const auto targets = DescriptorTargets(pid);
  return static_cast<int>(std::count_if(targets.begin(), targets.end(), [](const std::string& t) {
    return t.starts_with("socket:");
  }));
}

bool HasOpenFileUnder(pid_t pid, const std::string& dir) {
  // The slash keeps "/tmp/a" from matching "/tmp/ab/f".
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  const auto targets = DescriptorTargets(pid);
  return std::any_of(targets.begin(), targets.end(),
                     [&](const std::string& t) { return t.starts_with(prefix); });
}

}  // namespace testlib
