#pragma once
// What /proc tells about the service process: its descriptors sorted by what they
// lead to, its temporary files, where its memory lies and its CPU time (its RSS itself:
// benchlib/memory.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace load {

struct Ports {
  int service = 0;             // the service's listener
  int store = 0;               // the S3 store
  std::vector<int> databases;  // every server the service may connect to
};

struct FdCensus {
  int clientSockets = 0;  // connections accepted from clients
  int listeners = 0;
  int storeSockets = 0;
  int databaseSockets = 0;
  int databaseConnections = 0;  // distinct sockets: the pool watches a duplicate of each
  int otherSockets = 0;         // unix sockets, and TCP sockets to none of the above
  int tempFiles = 0;            // descriptors of files under the temporary directory
  int other = 0;                // files, pipes, eventfds, epoll, ...
  int Total() const;
  /// "clients 0, listeners 1, store 12, ..."
  std::string Text() const;
};

FdCensus TakeCensus(pid_t pid, const Ports& ports, const std::string& tempDir);
/// Entries in `dir` (named temporary files left behind).
int DirectoryEntries(const std::string& dir);

/// Where the resident memory lies: the main heap, malloc's per-thread arenas (anonymous
/// mappings of 64 MiB reservations), other anonymous mappings, and files.
struct RssBreakdown {
  std::int64_t heapKiB = 0, arenaKiB = 0, anonKiB = 0, fileKiB = 0;
  int arenas = 0;
  std::string Text() const;
};
RssBreakdown BreakDownRss(pid_t pid);
/// Has gdb make the process call malloc_trim(0), which hands malloc's free memory back
/// to the system, and returns the RSS then: what the process still uses, without what
/// the allocator merely keeps. Nothing when gdb is missing or failed.
std::optional<std::int64_t> RssAfterMallocTrim(pid_t pid);

}  // namespace load
