/*
 * Brings up a throwaway PostgreSQL server in a fresh directory under /tmp, loads the test schema
 * into it and deletes the directory with the object. The constructor works in stages, from finding
 * the binaries through initdb and a start to psql, and returns at the first failed one with ok_
 * still false. Server tools and psql all go through RunTool, which also words their failures.
 * port_ turns non-zero only after a successful start, and the destructor relies on that to know
 * whether to stop a server.
 */
#include "private_postgres.hpp"

#include "testlib/process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace e2e {
namespace {

// The newest installed server binaries: Debian keeps them under
// /usr/lib/postgresql/<major>/bin, out of PATH.
std::string ServerBinDir() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) != 0) continue;
    // std::stoi throws on a directory name that does not begin with a number; such an entry is
    // skipped.
    try {
      found.emplace_back(std::stoi(e.path().filename().string()), bin);
    } catch (...) {
    }
  }
  if (found.empty()) return "";
  // Pairs compare by the number first, so 16 beats 9, which a comparison of the names as text
  // would get wrong.
  return std::max_element(found.begin(), found.end())->second;
}

std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return "";
}

}  // namespace

PrivatePostgres::PrivatePostgres() {
  bindir_ = ServerBinDir();
  if (bindir_.empty()) {
    why_ = "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin";
    return;
  }
  char tmpl[] = "/tmp/quiz-e2e-pg.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  asNobody_ = ::geteuid() == 0;
  // mkdtemp makes the directory accessible to its owner only, so a root run must give it away
  // before initdb works in it as nobody.
  if (asNobody_) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      why_ = "cannot hand " + dir_ + " to the user nobody";
      return;
    }
  }
  if (!RunTool("initdb",
               {"-D", dir_ + "/data", "-U", "tolva", "--auth=trust", "--encoding=UTF8",
                "--locale=C", "--no-sync"},
               true))
    return;
  bool started = false;
  // Another process may take the port before the server binds it, so each attempt asks for a new
  // one.
  for (int attempt = 0; attempt < 5 && !started; ++attempt)
    started = StartOn(testlib::UnusedLoopbackPort());
  if (!started) return;
  ok_ =
      RunTool("psql",
              {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", std::to_string(port_),
               "-U", "tolva", "-d", "postgres", "-c", "CREATE DATABASE tolva", "-c", "\\c tolva",
               "-f", std::string(QUIZ_ASSETS_SOURCE_DIR) + "/tests/fixtures/schema.sql"},
              false);
}

PrivatePostgres::~PrivatePostgres() {
  // An immediate stop skips the shutdown checkpoint, which is no loss as the data is deleted next.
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

bool PrivatePostgres::StartOn(int port) {
  const std::string options = "-p " + std::to_string(port) +
                              " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ +
                              " -c fsync=off -c max_connections=50";
  if (!RunTool("pg_ctl",
               {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "30", "-o", options,
                "start"},
               true))
    return false;
  port_ = port;
  return true;
}

bool PrivatePostgres::RunTool(const std::string& tool, std::vector<std::string> args,
                              bool asOwner) {
  testlib::ProcessOptions p;
  p.binary = bindir_ + "/" + tool;
  if (asOwner && asNobody_) {
    // The tool's path has to go into the arguments before p.binary is overwritten with runuser.
    args.insert(args.begin(), {"-u", "nobody", "--", p.binary});
    p.binary = FirstExisting({"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"});
  }
  p.args = std::move(args);
  p.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  p.workdir = dir_;
  testlib::Process proc(p);
  const auto status = proc.Wait(std::chrono::seconds(60));
  // An empty status, meaning no exit within the 60 seconds, compares unequal to 0 and so counts as
  // failure.
  if (status == 0) return true;
  why_ = tool + " ended with " + (status ? std::to_string(*status) : "no status in time") + ": " +
         proc.Stderr() + proc.Stdout();
  std::error_code ec;
  if (std::filesystem::exists(dir_ + "/server.log", ec)) why_ += " (see " + dir_ + "/server.log)";
  return false;
}

}  // namespace e2e
