#pragma once
// A PostgreSQL server of its own for one test, made as scripts/lib/postgres.sh makes the
// shared one (a database "tolva" of role "tolva", loaded with tests/fixtures/schema.sql,
// trusting loopback logins), so that the test may stop and restart it under the
// service. It keeps its port across restarts: the service's connection string names it.
// As root the server runs as "nobody", since PostgreSQL refuses to run as root.
//
// StandbyOf makes a streaming standby of such a server (pg_basebackup -R), which a test
// may promote once it has stopped the primary; Freeze and Thaw stop and resume every
// process of a server (SIGSTOP, SIGCONT), which then accepts TCP connections (the kernel
// does) and answers nothing.

#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class PrivatePostgres {
 public:
  PrivatePostgres();
  /// A hot standby streaming from `primary`, on a port of its own; Ok() once it accepts
  /// sessions.
  static std::unique_ptr<PrivatePostgres> StandbyOf(const PrivatePostgres& primary);
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  /// Whether it runs with the schema loaded; when not, Why() tells why.
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  /// A connection string for database and role "tolva".
  std::string Url() const;
  int Port() const { return port_; }

  /// Stops the server (fast: sessions are ended) and waits until it is gone.
  bool Stop();
  /// Starts it again on the same port and waits until it accepts sessions.
  bool Start();
  /// Ends recovery on a standby and waits until it takes writes.
  bool Promote();
  /// Stops (SIGSTOP) or resumes (SIGCONT) the server's processes; false when none was
  /// found.
  bool Freeze();
  bool Thaw();
  /// The text psql prints for `sql` in database "tolva" (unaligned, tuples only), or
  /// nothing when it fails.
  std::optional<std::string> Query(const std::string& sql);

 private:
  struct Standby {};
  PrivatePostgres(Standby, const PrivatePostgres& primary);
  /// Makes the folder and finds the binaries; false and Why() set when it cannot.
  bool Prepare();
  bool StartOn(int port);
  /// Tries a few free ports.
  bool StartOnFreePort();
  /// Sends `signal` to the server's postmaster, then to each of its children; their ids.
  std::vector<pid_t> SignalProcesses(int signal) const;
  /// Runs a server binary (as the server's owner when `asOwner`); false and Why() set
  /// when it does not end with status 0. Its standard output goes to `out` when given.
  bool RunTool(const std::string& tool, std::vector<std::string> args, bool asOwner,
               std::string* out = nullptr);

  std::string bindir_, dir_, why_;
  int port_ = 0;
  bool ok_ = false;
  bool asNobody_ = false;
};

}  // namespace e2e
