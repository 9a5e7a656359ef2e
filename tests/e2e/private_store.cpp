/*
 * Runs the Node store server as a child process over a temporary folder and learns its port from
 * what it announces. A second store can take over the folder and port of one that has ended; the
 * first still owns the folder, so it must outlive the second.
 */
#include "private_store.hpp"

#include "e2e_support.hpp"
#include "storage/asset_writer.hpp"

#include <filesystem>

#include <unistd.h>

namespace e2e {

// A walk that hits an error ends there and returns the count so far, so a missing folder gives 0.
int FilesUnder(const std::string& dir, const std::function<bool(const std::string&)>& counts) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && (!counts || counts(it->path().filename().string()))) ++n;
  return n;
}

PrivateStore::PrivateStore() {
  char tmpl[] = "/tmp/quiz-e2e-store.XXXXXX";
  workdir_ = ::mkdtemp(tmpl);
  datadir_ = workdir_ + "/data";
  Start(0);
}

PrivateStore::PrivateStore(const PrivateStore& before, int port)
    : ownsDir_(false), workdir_(before.workdir_), datadir_(before.datadir_) {
  Start(port);
}

PrivateStore::~PrivateStore() {
  proc_.reset();
  std::error_code ec;
  if (ownsDir_ && !workdir_.empty()) std::filesystem::remove_all(workdir_, ec);
}

std::string PrivateStore::BucketDir() const {
  return datadir_ + "/" + std::string(storage::kBucket);
}

void PrivateStore::Start(int port) {
  const std::string node = testlib::FindOnPath("node");
  if (node.empty()) {
    why_ = "node is not on PATH";
    return;
  }
  testlib::ProcessOptions p;
  p.binary = node;
  p.args = {std::string(QUIZ_ASSETS_SOURCE_DIR) + "/tests/s3store/server.js", "--port",
            std::to_string(port), "--directory", datadir_};
  p.env = {{"PATH", Env("PATH")}};
  proc_ = std::make_unique<testlib::Process>(p);
  // Port 0 lets the server choose, so the real port is known only from its announcement. endpoint_
  // is set last, which keeps Ok() false after either failure.
  port_ = testlib::WaitForAnnouncedPort(*proc_, "listening", std::chrono::seconds(20));
  if (port_ == 0) {
    why_ = "the store did not start: " + proc_->Stderr();
    return;
  }
  endpoint_ = "127.0.0.1:" + std::to_string(port_);
}

}  // namespace e2e
