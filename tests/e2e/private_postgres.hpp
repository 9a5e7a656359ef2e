#pragma once
// A PostgreSQL server of its own for one test, made as scripts/lib/postgres.sh makes the
// shared one (a database "tolva" of role "tolva", loaded with tests/fixtures/schema.sql,
// trusting loopback logins), so that the test may stop and restart it under the
// service. It keeps its port across restarts: the service's connection string names it.
// As root the server runs as "nobody", since PostgreSQL refuses to run as root.

#include <string>
#include <vector>

namespace e2e {

class PrivatePostgres {
 public:
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  /// Whether it runs with the schema loaded; when not, Why() tells why.
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  /// A connection string for database and role "tolva".
  std::string Url() const;

  /// Stops the server (fast: sessions are ended) and waits until it is gone.
  bool Stop();
  /// Starts it again on the same port and waits until it accepts sessions.
  bool Start();

 private:
  bool StartOn(int port);
  /// Runs a server binary (as the server's owner when `asOwner`); false and Why() set
  /// when it does not end with status 0.
  bool RunTool(const std::string& tool, std::vector<std::string> args, bool asOwner);

  std::string bindir_, dir_, why_;
  int port_ = 0;
  bool ok_ = false;
  bool asNobody_ = false;
};

}  // namespace e2e
