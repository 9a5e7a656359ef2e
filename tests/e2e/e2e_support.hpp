#pragma once
// What the end-to-end tests need around the running service: raw HTTP over loopback,
// multipart bodies, RS256 tokens from a key made per test, quiz rows in the test
// database, and objects read back from the test store.

#include "testlib/http_client.hpp"
#include "testlib/process.hpp"
#include "testlib/servers.hpp"
#include "testlib/service_process.hpp"
#include "testlib/stored_objects.hpp"
#include "token_maker.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Response = testlib::HttpResponse;

/// Writes `request` as is to 127.0.0.1:`port` and reads one answer (any size); each wait
/// for the server is bounded by `limit`. A connection or answer that fails fails the test.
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

/// An RSA key pair made for one test; signs RS256 tokens (with the token maker).
class TokenSigner {
 public:
  TokenSigner();
  std::string PublicKeyPem() const { return pem_; }
  /// A token with "id" = accountId and "exp" an hour ahead.
  std::string Token(const std::string& accountId) const;

 private:
  auth::testing::Pkey key_;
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

/// What the service stored in its bucket on the store at `endpoint`.
using testlib::StoredObject;
StoredObject GetObject(const std::string& endpoint, const std::string& key);
/// Keys of the service's bucket under `prefix`, in the store's listing order.
std::vector<std::string> ListKeys(const std::string& endpoint, const std::string& prefix);

/// The running service with a clean environment.
struct ServiceOptions {
  std::string postgresUrl;
  std::string s3Endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string publicKeyPem;
  std::map<std::string, std::string> extraEnv;
  std::string binary;  // empty: QUIZ_TEST_SERVICE_BINARY, else this build's service
};
class Service : public testlib::ServiceProcess {
 public:
  explicit Service(const ServiceOptions& o);
};

using testlib::Env;

}  // namespace e2e
