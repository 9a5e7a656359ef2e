/*
 * Sorts a process's open descriptors and resident memory into categories by reading /proc as text;
 * only the malloc_trim measurement acts on the process itself, through gdb. The descriptor census
 * first indexes the TCP tables by socket inode, then looks up each link under fd in that index.
 * The memory breakdown is a single pass over smaps that carries a mapping's kind from its header
 * line to its Rss line. A /proc file or directory that cannot be opened yields zero counts, not an
 * error, so zeros alone do not prove that the process was there.
 */
#include "probe.hpp"

#include "benchlib/memory.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace load {

namespace {

struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;
  bool listening = false;
};

// /proc/<pid>/net/tcp{,6}: "sl local_address rem_address st ... uid timeout inode".
void ReadTcpTable(const std::string& path, std::map<std::string, TcpSocket>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // The port is the hexadecimal part after the last colon: 0100007F:1F90 gives 8080.
    auto port = [](const std::string& address) {
      return static_cast<int>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
    };
    // A short line leaves inode empty and is skipped before port() runs, because stoul throws on
    // text without digits.
    if (inode.empty() || local.find(':') == std::string::npos) continue;
    // The key is spelled like the link target of a socket descriptor, so TakeCensus can look a
    // link up unchanged. State 0A is LISTEN.
    out["socket:[" + inode + "]"] = {port(local), port(remote), state == "0A"};
  }
}

}  // namespace

int FdCensus::Total() const {
  // databaseConnections stays out of the sum because its sockets are already counted in
  // databaseSockets.
  return clientSockets + listeners + storeSockets + databaseSockets + otherSockets + tempFiles +
         other;
}

std::string FdCensus::Text() const {
  std::ostringstream o;
  o << "clients " << clientSockets << ", listeners " << listeners << ", store " << storeSockets
    << ", database " << databaseSockets << " (" << databaseConnections << " connections)"
    << ", other sockets " << otherSockets << ", temporary files " << tempFiles << ", other "
    << other << " (total " << Total() << ")";
  return o.str();
}

FdCensus TakeCensus(pid_t pid, const Ports& ports, const std::string& tempDir) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, TcpSocket> tcp;
  ReadTcpTable(proc + "/net/tcp", tcp);
  ReadTcpTable(proc + "/net/tcp6", tcp);
  // The closing slash keeps a sibling out: with /tmp/a as the directory, /tmp/ab/file must not
  // match.
  const std::string tempPrefix = tempDir.ends_with('/') ? tempDir : tempDir + "/";
  FdCensus c;
  std::set<std::string> databaseInodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (lec) continue;  // closed meanwhile
    if (target.starts_with("socket:")) {
      // The order of the tests matters: a listener also has the service's local port, so listening
      // is asked before the client test.
      auto it = tcp.find(target);
      if (it == tcp.end())
        ++c.otherSockets;
      else if (it->second.listening)
        ++c.listeners;
      else if (it->second.localPort == ports.service)
        ++c.clientSockets;
      else if (it->second.remotePort == ports.store)
        ++c.storeSockets;
      else if (std::find(ports.databases.begin(), ports.databases.end(), it->second.remotePort) !=
               ports.databases.end()) {
        ++c.databaseSockets;
        // Duplicated descriptors share one inode, and insert succeeds only for the first: two
        // links to socket:[501] add two sockets but one connection.
        if (databaseInodes.insert(target).second) ++c.databaseConnections;
      } else
        ++c.otherSockets;
    } else if (target.starts_with(tempPrefix)) {
      ++c.tempFiles;
    } else {
      ++c.other;
    }
  }
  return c;
}

int DirectoryEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  // Errors end the count through ec instead of throwing, so an unreadable directory gives 0. A
  // subdirectory counts as one entry and is not entered.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string RssBreakdown::Text() const {
  std::ostringstream o;
  o << "heap " << heapKiB / 1024 << " MiB, " << arenas << " arenas " << arenaKiB / 1024
    << " MiB, other anonymous " << anonKiB / 1024 << " MiB, files " << fileKiB / 1024 << " MiB";
  return o.str();
}

RssBreakdown BreakDownRss(pid_t pid) {
  // Each mapping: "start-end perms offset dev inode [path]", then "Name: value kB" lines.
  // malloc's arena heaps are anonymous mappings that start on a 64 MiB boundary.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  RssBreakdown b;
  std::string line, path;
  bool arena = false;
  constexpr unsigned long long kArenaAlignment = 64ULL << 20;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    // Field names such as AnonHugePages also begin with a hexadecimal digit, so a dash before the
    // first space is required too.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < space) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      // An anonymous mapping has no text after the inode and getline then leaves path as it was,
      // so the previous mapping's path must be cleared first.
      path.clear();
      std::getline(f >> std::ws, path);
      const unsigned long long start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      // A nameless mapping at 0x7f1234000000 counts as an arena, one at 0x7f1234021000 does not.
      arena = path.empty() && start % kArenaAlignment == 0;
      if (arena) ++b.arenas;
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    const std::int64_t kib = std::atoll(line.c_str() + 4);
    if (path == "[heap]")
      b.heapKiB += kib;
    else if (arena)
      b.arenaKiB += kib;
    else if (path.empty() || path.front() == '[')
      b.anonKiB += kib;
    else
      b.fileKiB += kib;
  }
  return b;
}

std::optional<std::int64_t> RssAfterMallocTrim(pid_t pid) {
  const std::string target = std::to_string(pid);
  const char* argv[] = {
      "gdb", "-nx", "-batch", "-p", target.c_str(), "-ex", "call (int) malloc_trim(0)", nullptr};
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  // In the child, _exit ends a failed exec without flushing the stdio buffers copied from the
  // parent, and 127 makes the parent return nothing.
  if (child == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp("gdb", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  // The RSS is read only after gdb has exited, so the call it made is over by then.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return benchlib::RssKiB(pid);
}

}  // namespace load
