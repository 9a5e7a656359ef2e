#pragma once
// What a process holds open, read from /proc/<pid>/fd without opening anything the
// process under test must handle: for tests that a request, a connection or a form
// leaves no descriptor behind.

#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace testlib {

/// The targets of the open descriptors of process `pid` ("socket:[123]", "/tmp/x",
/// "/tmp/y (deleted)", ...); of this process by default, without the descriptor that
/// reads the list.
std::vector<std::string> DescriptorTargets(pid_t pid = ::getpid());

/// The targets process `pid` holds open now that it did not hold in `before` (a list from
/// DescriptorTargets; the two compared as multisets): what a test left open, whatever
/// else was closed meanwhile.
std::vector<std::string> OpenedSince(const std::vector<std::string>& before,
                                     pid_t pid = ::getpid());

/// How many descriptors process `pid` holds open (this process by default).
int OpenDescriptorCount(pid_t pid = ::getpid());

/// How many sockets process `pid` holds open: rises by one when a server accepts.
int SocketCount(pid_t pid);

/// Whether process `pid` holds a descriptor of a file under `dir` (also one already
/// unlinked or made without a name there).
bool HasOpenFileUnder(pid_t pid, const std::string& dir);

}  // namespace testlib
