#pragma once
// A store of its own for one test (the same S3-compatible server the test scripts start,
// with the bucket made), so that the test may stop or kill it under the service and
// bring it back over the same data.

#include "testlib/process.hpp"

#include <functional>
#include <memory>
#include <string>

namespace e2e {

class PrivateStore {
 public:
  /// A fresh store on a port of its own choosing.
  PrivateStore();
  /// A store over the data of one that ended, on `port` (its predecessor's, so that a
  /// service pointed at that one reaches this one).
  PrivateStore(const PrivateStore& before, int port);
  ~PrivateStore();
  PrivateStore& operator=(const PrivateStore&) = delete;

  /// Whether it listens; when not, Why() tells why.
  bool Ok() const { return !endpoint_.empty(); }
  const std::string& Why() const { return why_; }
  /// 127.0.0.1:PORT
  const std::string& Endpoint() const { return endpoint_; }
  int Port() const { return port_; }
  /// Where it keeps its objects, one file (and metadata) per object.
  const std::string& DataDir() const { return datadir_; }
  /// Where it keeps the objects of the service's bucket.
  std::string BucketDir() const;
  testlib::Process& Proc() { return *proc_; }

 private:
  void Start(int port);

  bool ownsDir_ = true;
  std::string workdir_, datadir_, endpoint_, why_;
  int port_ = 0;
  std::unique_ptr<testlib::Process> proc_;
};

/// Regular files under `dir`, recursively; only those whose name `counts` accepts when
/// it is given.
int FilesUnder(const std::string& dir,
               const std::function<bool(const std::string& name)>& counts = {});

}  // namespace e2e
