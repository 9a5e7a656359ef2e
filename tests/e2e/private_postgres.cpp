/*
 * Drives PostgreSQL's own command-line tools as child processes to build, run and remove a
 * throwaway cluster. Both constructors make a folder, fill its data directory (initdb for a
 * primary, pg_basebackup for a standby) and start a server there; a step that fails ends
 * construction with ok_ still false. The port found then serves every later start, query and
 * connection string. Freezing alone uses no tool: it signals the processes found through the pid
 * file and /proc.
 */
#include "private_postgres.hpp"

#include "testlib/process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// The newest installed server binaries: Debian keeps them under
// /usr/lib/postgresql/<major>/bin, out of PATH.
std::string ServerBinDir() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  // With no such folder, ec takes the error and the loop runs zero times, so the result is the
  // empty string that Prepare reports. A name that does not begin with a number makes stoi throw
  // and is passed over.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) != 0) continue;
    try {
      found.emplace_back(std::stoi(e.path().filename().string()), bin);
    } catch (...) {
    }
  }
  if (found.empty()) return "";
  // Pairs compare by the number first, so 16 beats 9; compared as text, "9" would win.
  return std::max_element(found.begin(), found.end())->second;
}

std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return "";
}

}  // namespace

bool PrivatePostgres::Prepare() {
  bindir_ = ServerBinDir();
  if (bindir_.empty()) {
    why_ = "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin";
    return false;
  }
  char tmpl[] = "/tmp/quiz-e2e-pg.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // mkdtemp makes the folder with mode 0700 for the calling user, so under root the server's user
  // could not even enter it until it is handed over.
  asNobody_ = ::geteuid() == 0;
  if (asNobody_) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      why_ = "cannot hand " + dir_ + " to the user nobody";
      return false;
    }
  }
  return true;
}

bool PrivatePostgres::StartOnFreePort() {
  // Another process can take a port between its choice and the server's bind, hence several tries,
  // each with a new port.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (StartOn(testlib::UnusedLoopbackPort())) return true;
  return false;
}

PrivatePostgres::PrivatePostgres() {
  if (!Prepare()) return;
  if (!RunTool("initdb",
               {"-D", dir_ + "/data", "-U", "tolva", "--auth=trust", "--encoding=UTF8",
                "--locale=C", "--no-sync"},
               true))
    return;
  if (!StartOnFreePort()) return;
  // psql runs these in order in one session: the database is created from "postgres", \c moves
  // into it, and only then does the schema load. ON_ERROR_STOP turns a failing statement into a
  // nonzero status. It runs as the calling user, since a client needs no rights to the data
  // directory.
  ok_ =
      RunTool("psql",
              {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", std::to_string(port_),
               "-U", "tolva", "-d", "postgres", "-c", "CREATE DATABASE tolva", "-c", "\\c tolva",
               "-f", std::string(QUIZ_ASSETS_SOURCE_DIR) + "/tests/fixtures/schema.sql"},
              false);
}

// initdb's --auth=trust also trusts replication sessions from loopback, and the defaults
// (wal_level replica, ten WAL senders) let a standby stream: the copy needs no setup on
// the primary. A fast checkpoint starts the copy at once rather than after the next
// scheduled one.
PrivatePostgres::PrivatePostgres(Standby, const PrivatePostgres& primary) {
  if (!Prepare()) return;
  // -R writes the standby marker and the primary's connection settings into the copy, so the
  // ordinary start that follows comes up as a standby. The database and schema arrive with the
  // copy.
  if (!RunTool("pg_basebackup",
               {"-h", "127.0.0.1", "-p", std::to_string(primary.port_), "-U", "tolva", "-D",
                dir_ + "/data", "-R", "-X", "stream", "-c", "fast", "--no-sync"},
               true))
    return;
  ok_ = StartOnFreePort();
}

std::unique_ptr<PrivatePostgres> PrivatePostgres::StandbyOf(const PrivatePostgres& primary) {
  return std::unique_ptr<PrivatePostgres>(new PrivatePostgres(Standby{}, primary));
}

PrivatePostgres::~PrivatePostgres() {
  Thaw();  // a frozen server ignores the stop
  // port_ is nonzero only after a successful start. After Stop() this second stop fails, which is
  // harmless as the result is ignored. Immediate mode skips the shutdown checkpoint: the data is
  // deleted next.
  if (port_ != 0) RunTool("pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, true);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PrivatePostgres::Url() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) +
         " user=tolva dbname=tolva sslmode=disable";
}

bool PrivatePostgres::Stop() {
  return RunTool("pg_ctl", {"-D", dir_ + "/data", "-m", "fast", "-w", "stop"}, true);
}

bool PrivatePostgres::Start() {
  return StartOn(port_);
}

bool PrivatePostgres::Promote() {
  return RunTool("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "30", "promote"}, true);
}

// The postmaster first: stopped, it forks no child that the scan below could miss.
std::vector<pid_t> PrivatePostgres::SignalProcesses(int signal) const {
  std::vector<pid_t> pids;
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return pids;
  pids.push_back(postmaster);
  ::kill(postmaster, signal);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // /proc/PID/stat: "pid (name) state ppid ...", the name possibly holding spaces.
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The last parenthesis ends the name, which may hold some itself: from "42 (a) b) S 17 ..."
    // the rest is " S 17 ...", giving state S and parent 17.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == postmaster) {
      pids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
      ::kill(pids.back(), signal);
    }
  }
  return pids;
}

bool PrivatePostgres::Freeze() {
  return !SignalProcesses(SIGSTOP).empty();
}

bool PrivatePostgres::Thaw() {
  return !SignalProcesses(SIGCONT).empty();
}

// A statement that yields no rows gives an empty string, not nullopt. Trailing newlines and spaces
// are cut, so "3\n" becomes "3".
std::optional<std::string> PrivatePostgres::Query(const std::string& sql) {
  std::string out;
  if (!RunTool("psql",
               {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                std::to_string(port_), "-U", "tolva", "-d", "tolva", "-c", sql},
               false, &out))
    return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool PrivatePostgres::StartOn(int port) {
  // The socket goes into the server's own folder, which its user can write to. Primary and standby
  // get the same max_connections, as a hot standby must not have fewer than its primary.
  const std::string options = "-p " + std::to_string(port) +
                              " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ +
                              " -c fsync=off -c max_connections=50";
  if (!RunTool("pg_ctl",
               {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "30", "-o", options,
                "start"},
               true))
    return false;
  // Set only on success, so a failed first start leaves 0 for the destructor to see.
  port_ = port;
  return true;
}

bool PrivatePostgres::RunTool(const std::string& tool, std::vector<std::string> args, bool asOwner,
                              std::string* out) {
  testlib::ProcessOptions p;
  p.binary = bindir_ + "/" + tool;
  // The tool's path moves into the arguments before runuser replaces it as the binary: runuser -u
  // nobody -- <bindir>/initdb -D ...
  if (asOwner && asNobody_) {
    args.insert(args.begin(), {"-u", "nobody", "--", p.binary});
    p.binary = FirstExisting({"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"});
  }
  p.args = std::move(args);
  p.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  p.workdir = dir_;
  testlib::Process proc(p);
  const auto status = proc.Wait(std::chrono::seconds(60));
  if (out) *out = proc.Stdout();
  // status is empty when the wait ran out, and an empty optional never equals 0, so a timeout
  // counts as failure.
  if (status == 0) return true;
  why_ = tool + " ended with " + (status ? std::to_string(*status) : "no status in time") + ": " +
         proc.Stderr() + proc.Stdout();
  std::error_code ec;
  if (std::filesystem::exists(dir_ + "/server.log", ec)) why_ += " (see " + dir_ + "/server.log)";
  return false;
}

}  // namespace e2e
