/*
 * Turns form parts into the exact bytes of an HTTP request and exchanges them for one answer on a
 * new connection; PutForm() chains the steps, while tests that cut a request short take the bytes
 * from BuildRequest(). The rest supplies what such a request needs: a signed token, a quiz row and
 * a service process with its environment. Connection and insert errors are recorded with
 * ADD_FAILURE, which does not stop the test, so callers go on with an empty result and must check
 * it.
 */
#include "e2e_support.hpp"
#include "storage/asset_writer.hpp"
#include "testlib/gzip.hpp"
#include "token_maker.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include <unistd.h>

namespace e2e {
Response SendRaw(int port, const std::string& request, std::chrono::seconds limit) {
  testlib::HttpClient client(static_cast<std::uint16_t>(port), limit);
  if (!client.Connected()) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return {};
  }
  // The server may answer (and close) before it has read everything, as for 413: a
  // failed write is then no test failure, the answer is what counts.
  client.Send(request);
  auto answer = client.ReadResponse();
  if (!answer) {
    ADD_FAILURE() << "no answer from port " << port;
    return {};
  }
  return std::move(*answer);
}

// Contents go in verbatim, so the boundary must not occur in them.
std::string MultipartBody(const std::string& boundary, const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.field + "\"";
    if (p.filename) {
      b += "; filename=\"" + *p.filename + "\"\r\n";
      b += "Content-Type: application/octet-stream";
    }
    // Ends the header line left open above, with or without a filename, and adds the blank line
    // that separates headers from content.
    b += "\r\n\r\n";
    b += p.content;
    b += "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

std::string BuildRequest(const RequestOptions& o) {
  // Compression comes before framing, because Content-Length and the chunk sizes count the bytes
  // actually sent.
  std::string body = o.gzip ? testlib::Gzip(o.body) : o.body;
  std::string r = o.method + " " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (o.token) r += "Authorization: Bearer " + *o.token + "\r\n";
  if (!o.contentType.empty()) r += "Content-Type: " + o.contentType + "\r\n";
  if (o.gzip) r += "Content-Encoding: gzip\r\n";
  if (o.chunked) {
    r += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 100000;
    char size[32];
    // A body of 250000 bytes becomes chunks of 186a0, 186a0 and c350 (hexadecimal). An empty body
    // skips the loop, as a chunk of size 0 would already mark the end.
    for (std::size_t off = 0; off < body.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, body.size() - off);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      r += size;
      r.append(body, off, n);
      r += "\r\n";
    }
    r += "0\r\n\r\n";
  } else {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
  }
  return r;
}

Response PutForm(int port, const std::string& path, const std::string& token,
                 const std::vector<Part>& parts, bool chunked, bool gzip) {
  const std::string boundary = "e2eBoundary7MA4YWxkTrZu0gW";
  RequestOptions o;
  o.path = path;
  o.token = token;
  o.body = MultipartBody(boundary, parts);
  o.contentType = "multipart/form-data; boundary=" + boundary;
  o.chunked = chunked;
  o.gzip = gzip;
  return SendRaw(port, BuildRequest(o));
}

// key_ is declared before pem_ and so is initialised first; the PEM text is derived from it.
TokenSigner::TokenSigner()
    : key_(auth::testing::GenerateRsaKey()), pem_(auth::testing::SpkiPem(key_.get())) {}

std::string TokenSigner::Token(const std::string& accountId) const {
  const long exp = static_cast<long>(std::time(nullptr)) + 3600;
  // The account id is placed in the JSON unescaped, so it must hold no quotes or backslashes; ids
  // from NewAccountId() have only letters, digits and hyphens.
  return auth::testing::MakeToken(
      key_.get(), "RS256", R"({"id":")" + accountId + R"(","exp":)" + std::to_string(exp) + "}");
}

QuizRows::QuizRows() : QuizRows(Env("QUIZ_TEST_POSTGRES_URL")) {}

QuizRows::QuizRows(const std::string& url) {
  if (url.empty()) return;
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << "postgres: " << PQerrorMessage(c);
    // libpq allocates the connection object even when connecting fails, so it is freed here; conn_
    // stays null and Ok() returns false.
    PQfinish(c);
    return;
  }
  conn_ = c;
}

QuizRows::~QuizRows() {
  if (conn_) PQfinish(static_cast<PGconn*>(conn_));
}

std::pair<std::int64_t, std::string> QuizRows::Insert(const std::string& accountId, bool nullQid) {
  static std::mt19937_64 rng(std::random_device{}());
  // Dropping two bits leaves 62, so the id lies between 1 and 2^62 and stays positive as a signed
  // 64-bit value.
  const std::int64_t id = static_cast<std::int64_t>(rng() >> 2) + 1;
  const std::string idText = std::to_string(id);
  const char* params[] = {idText.c_str(), accountId.c_str()};
  // Both statements return a row, which the PGRES_TUPLES_OK check relies on. The coalesce gives a
  // NULL qid a text, where PQgetvalue would yield an empty string.
  const char* sql = nullQid
                        ? "INSERT INTO quiz (id, qid, accountid) VALUES ($1, NULL, $2) "
                          "RETURNING coalesce(qid::text, '00000000-0000-0000-0000-000000000000')"
                        : "INSERT INTO quiz (id, accountid) VALUES ($1, $2) RETURNING qid::text";
  PGresult* r =
      PQexecParams(static_cast<PGconn*>(conn_), sql, 2, nullptr, params, nullptr, nullptr, 0);
  std::pair<std::int64_t, std::string> out{id, ""};
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "insert: " << PQresultErrorMessage(r);
  } else {
    // The text belongs to the result, so it is copied before PQclear frees it.
    out.second = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  return out;
}

std::string NewAccountId() {
  // The counter separates calls within a process and the pid separates processes running together;
  // the random number covers a pid used again over the same database.
  static std::atomic<int> n{0};
  std::random_device rd;
  return "acc-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" +
         std::to_string(n++);
}

StoredObject GetObject(const std::string& endpoint, const std::string& key) {
  return testlib::GetObject(endpoint, storage::kBucket, key);
}

std::vector<std::string> ListKeys(const std::string& endpoint, const std::string& prefix) {
  return testlib::ListKeys(endpoint, storage::kBucket, prefix);
}

namespace {
testlib::ServiceProcessOptions ProcessOptionsOf(const ServiceOptions& o) {
  testlib::ServiceProcessOptions p;
  p.binary = o.binary;
  p.env = {
      {"PATH", "/usr/bin:/bin"},
      {"IS_PROD", "false"},
      {"IS_PROD_LOG", "false"},
      {"POSTGRES_URL", o.postgresUrl},
      {"S3_ENDPOINT", o.s3Endpoint},
      {"S3_ACCESS_KEY", o.accessKey},
      {"S3_SECRET_KEY", o.secretKey},
      {"CLIENT_HTTP_URL", "127.0.0.1:0"},  // the port it got is read from its notice
      {"PUBLIC_ACCESS_SECRET_KEY", o.publicKeyPem},
  };
  // Applied last and by assignment, so a test can replace a default: IS_PROD_LOG set to "true"
  // wins over the "false" above.
  for (const auto& [k, v] : o.extraEnv) p.env[k] = v;
  return p;
}
}  // namespace

Service::Service(const ServiceOptions& o) : testlib::ServiceProcess(ProcessOptionsOf(o)) {}

}  // namespace e2e
