#pragma once
// What the end-to-end tests need around the running service: raw HTTP over loopback,
// multipart bodies, RS256 tokens from a key made per test, quiz rows in the test
// database, and objects read back from the test store.

#include "testlib/process.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

inline constexpr char kBucket[] = "05cf2aab-c44ce192-6ac0-4560-a16b-c4c97a853967";

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

/// Writes `request` as is to 127.0.0.1:`port` and reads one answer (any size).
Response SendRaw(int port, const std::string& request,
                 std::chrono::seconds limit = std::chrono::seconds(60));

struct Part {
  std::string field;
  std::optional<std::string> filename;  // a file part when set
  std::string content;
};
std::string MultipartBody(const std::string& boundary, const std::vector<Part>& parts);

struct RequestOptions {
  std::string method = "PUT";
  std::string path;
  std::optional<std::string> token;  // "Authorization: Bearer <token>" when set
  std::string body;
  std::string contentType;
  bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
  bool gzip = false;     // compress the body and say Content-Encoding: gzip
};
std::string BuildRequest(const RequestOptions& o);

/// A multipart PUT of `parts` to `path` with the given token.
Response PutForm(int port, const std::string& path, const std::string& token,
                 const std::vector<Part>& parts, bool chunked = false, bool gzip = false);

/// An RSA key pair made for one test; signs RS256 tokens.
class TokenSigner {
 public:
  TokenSigner();
  ~TokenSigner();
  std::string PublicKeyPem() const { return pem_; }
  /// A token with "id" = accountId and "exp" an hour ahead.
  std::string Token(const std::string& accountId) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string pem_;
};

/// The test database, from QUIZ_TEST_POSTGRES_URL, or another server's.
class QuizRows {
 public:
  QuizRows();
  explicit QuizRows(const std::string& url);
  ~QuizRows();
  bool Ok() const { return conn_ != nullptr; }
  /// Inserts a quiz with a fresh id for `accountId`; returns (id, qid text). With
  /// nullQid the qid column is NULL.
  std::pair<std::int64_t, std::string> Insert(const std::string& accountId, bool nullQid = false);

 private:
  void* conn_ = nullptr;  // PGconn
};

/// A fresh account id, distinct across test processes.
std::string NewAccountId();

/// The object store, from QUIZ_TEST_S3_*: anonymous reads (the test store allows them).
struct StoredObject {
  int status = 0;
  std::string body;
  std::string contentType;
};
StoredObject GetObject(const std::string& endpoint, const std::string& key);
/// Keys under `prefix`, in the store's listing order.
std::vector<std::string> ListKeys(const std::string& endpoint, const std::string& prefix);
std::string PercentEncodePath(const std::string& key);

/// The running service with a clean environment.
struct ServiceOptions {
  std::string postgresUrl;
  std::string s3Endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string publicKeyPem;
  std::map<std::string, std::string> extraEnv;
  std::string binary;  // empty: this build's service
};
class Service {
 public:
  explicit Service(const ServiceOptions& o);
  ~Service();
  /// The port it listens on, known once WaitReady succeeded.
  int Port() const { return port_; }
  /// Waits until the route list is printed and the listener is open.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(15));
  testlib::Process& Proc() { return *proc_; }

 private:
  int port_ = 0;
  std::string workdir_;
  std::unique_ptr<testlib::Process> proc_;
};

/// The environment every test reads its servers from; empty when absent.
std::string Env(const char* name);

}  // namespace e2e
