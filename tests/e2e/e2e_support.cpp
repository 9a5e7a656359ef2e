/*
 * Lets tests drive a service process from outside and look at the database and store behind it.
 * Requests are built as text: MultipartBody makes a form, BuildRequest frames it, and SendRaw
 * writes the bytes to a local port and parses one answer. PutForm, GetObject and ListKeys are thin
 * layers over that path. Connect, read and database errors are recorded as non-fatal test
 * failures, so callers get a default or partly filled result and go on.
 */
#include "e2e_support.hpp"
#include "testlib/gzip.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Response SendRaw(int port, const std::string& request, std::chrono::seconds limit) {
  Response out;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return out;
  }
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // As browsers and curl do: the tail of a large request then goes out at once.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // The server may answer (and close) before it has read everything, as for 413: a
  // failed write is then no test failure, the answer is what counts.
  asio::write(socket, asio::buffer(request), ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast stops at 8 MB of response body by default, and tests read back objects above 16 MiB.
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) {
    ADD_FAILURE() << "reading the answer: " << ec.message();
    return out;
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(field.value());
  }
  out.body = res.body();
  return out;
}

// The boundary must not occur in the content of a part, and field names and filenames go in
// unescaped, so a quote in one would end it early.
std::string MultipartBody(const std::string& boundary, const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.field + "\"";
    if (p.filename) {
      b += "; filename=\"" + *p.filename + "\"\r\n";
      b += "Content-Type: application/octet-stream";
    }
    b += "\r\n\r\n";
    b += p.content;
    b += "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

std::string BuildRequest(const RequestOptions& o) {
  // Compression comes before framing, so Content-Length and the chunk sizes count compressed
  // bytes.
  std::string body = o.gzip ? testlib::Gzip(o.body) : o.body;
  std::string r = o.method + " " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (o.token) r += "Authorization: Bearer " + *o.token + "\r\n";
  if (!o.contentType.empty()) r += "Content-Type: " + o.contentType + "\r\n";
  if (o.gzip) r += "Content-Encoding: gzip\r\n";
  if (o.chunked) {
    r += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 100000;
    char size[32];
    // A body of 250000 bytes goes out as chunks of 186a0, 186a0 and c350 bytes in hex. An empty
    // body skips the loop, as a chunk of size zero would already end the body.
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

namespace {

// Three bytes become four characters, and a rest of one or two bytes becomes two or three, without
// padding, as a JWT wants it: "Man" gives TWFu, "Ma" gives TWE and "M" gives TQ.
std::string Base64Url(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

struct TokenSigner::Key {
  EVP_PKEY* pkey = nullptr;
};

TokenSigner::TokenSigner() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_->pkey);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  pem_.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
}

TokenSigner::~TokenSigner() {
  EVP_PKEY_free(key_->pkey);
}

// The signature covers the two encoded parts with the dot between them, exactly as they are sent.
// accountId goes into the JSON unescaped, so it must hold no quotes or backslashes; NewAccountId
// makes only letters, digits and hyphens.
std::string TokenSigner::Token(const std::string& accountId) const {
  const long exp = static_cast<long>(std::time(nullptr)) + 3600;
  const std::string input =
      Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." +
      Base64Url(R"({"id":")" + accountId + R"(","exp":)" + std::to_string(exp) + "}");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey);
  std::size_t len = 0;
  // The call without a buffer only asks for the largest size; the second one signs and sets the
  // real length. A 2048-bit key gives 256 bytes, or 342 characters once encoded.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return input + "." + Base64Url(sig);
}

QuizRows::QuizRows() : QuizRows(Env("QUIZ_TEST_POSTGRES_URL")) {}

// An empty URL leaves conn_ null without a test failure, while a failed connection records one;
// Ok() is false in both cases.
QuizRows::QuizRows(const std::string& url) {
  if (url.empty()) return;
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << "postgres: " << PQerrorMessage(c);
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
  // The shift leaves 62 bits and the added one rules out zero, so ids run from 1 to 2^62 and fit a
  // signed 64-bit column.
  const std::int64_t id = static_cast<std::int64_t>(rng() >> 2) + 1;
  const std::string idText = std::to_string(id);
  const char* params[] = {idText.c_str(), accountId.c_str()};
  // Without nullQid the column is left out of the statement, so the database fills in its default
  // and RETURNING reads it back.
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
    // The text belongs to the result, so it is copied out before PQclear.
    out.second = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  return out;
}

std::string NewAccountId() {
  static std::atomic<int> n{0};
  std::random_device rd;
  return "acc-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" +
         std::to_string(n++);
}

std::string PercentEncodePath(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, so that c >> 4 stays within 0 to 15 for UTF-8 text: é is C3
  // A9 and becomes %C3%A9. Slashes stay, as they separate the segments of the path.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
int EndpointPort(const std::string& endpoint) {
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}
std::string QueryEncode(const std::string& v) {
  std::string out = PercentEncodePath(v);
  std::string fixed;
  // Within a query value the slash is encoded as well, so a/b becomes a%2Fb.
  for (char c : out) fixed += c == '/' ? std::string("%2F") : std::string(1, c);
  return fixed;
}
}  // namespace

StoredObject GetObject(const std::string& endpoint, const std::string& key) {
  RequestOptions o;
  o.method = "GET";
  o.path = "/" + std::string(kBucket) + "/" + PercentEncodePath(key);
  std::string req = BuildRequest(o);
  Response r = SendRaw(EndpointPort(endpoint), req);
  return {r.status, r.body, r.Header("content-type")};
}

std::vector<std::string> ListKeys(const std::string& endpoint, const std::string& prefix) {
  RequestOptions o;
  o.method = "GET";
  o.path = "/" + std::string(kBucket) + "?prefix=" + QueryEncode(prefix);
  Response r = SendRaw(EndpointPort(endpoint), BuildRequest(o));
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while ((pos = r.body.find("<Key>", pos)) != std::string::npos) {
    const std::size_t end = r.body.find("</Key>", pos);
    // The opening tag is five characters long: with pos 0 and end 7 the key has 7 - 0 - 5 = 2
    // characters. The text is taken as it stands, with XML entities left undecoded.
    keys.push_back(r.body.substr(pos + 5, end - pos - 5));
    pos = end;
  }
  return keys;
}

Service::Service(const ServiceOptions& o) {
  // A working directory of its own, so no .env of the checkout is read.
  char tmpl[] = "/tmp/quiz-e2e.XXXXXX";
  workdir_ = ::mkdtemp(tmpl);
  testlib::ProcessOptions p;
  p.binary = o.binary.empty() ? std::string(QUIZ_ASSETS_BINARY) : o.binary;
  p.workdir = workdir_;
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
  // Applied last, so an entry here replaces a default of the same name.
  for (const auto& [k, v] : o.extraEnv) p.env[k] = v;
  proc_ = std::make_unique<testlib::Process>(p);
}

Service::~Service() {
  // The process object goes first, so that the working directory is not removed while the service
  // may still use it.
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(workdir_, ec);
}

bool Service::WaitReady(std::chrono::milliseconds limit) {
  // The server writes its notice once its listener is open, and the runner prints the
  // route list when the wiring is done: after both, requests are served.
  port_ = testlib::WaitForAnnouncedPort(*proc_, "listening on", limit);
  // Port 0 stands for no announcement and skips the second wait. Each wait has the full limit, so
  // the call can take about twice that.
  return port_ != 0 && proc_->WaitForStdout("Registered routes:", limit);
}

}  // namespace e2e
