/*
 * Prepares what a request to the service depends on: a quiz row in the database, a token signed
 * for the row's account, and a service process given the matching public key. Put() sends forms to
 * that process with the token, and the static helpers turn answers and logs into containers a test
 * can compare. Options() reuses the same database and key, so a further service started from it
 * accepts the same token. SetUp must have finished before Put() or Quiz() is used.
 */
#pragma once
// A running service over the test database and store, one account with a fresh quiz,
// and a token for that account.

#include "e2e_support.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace e2e {

class ServiceTest : public ::testing::Test {
 protected:
  // The order matters: Insert() needs account_, and StartService() reads pg_ through Options(). A
  // failed ASSERT or a skip leaves only this function, so an overriding SetUp must check for both
  // before it goes on.
  void SetUp() override {
    SKIP_WITHOUT_SERVERS("QUIZ_TEST_POSTGRES_URL", "QUIZ_TEST_S3_ENDPOINT");
    pg_ = Env("QUIZ_TEST_POSTGRES_URL");
    s3_ = Env("QUIZ_TEST_S3_ENDPOINT");
    rows_ = std::make_unique<QuizRows>();
    ASSERT_TRUE(rows_->Ok());
    account_ = NewAccountId();
    token_ = signer_.Token(account_);
    std::tie(quizId_, qid_) = rows_->Insert(account_);
    service_ = StartService(s3_);
    ASSERT_TRUE(service_->WaitReady()) << service_->Proc().Stderr();
  }

  ServiceOptions Options(const std::string& s3Endpoint) const {
    ServiceOptions o;
    o.postgresUrl = pg_;
    o.s3Endpoint = s3Endpoint;
    o.accessKey = Env("QUIZ_TEST_S3_ACCESS_KEY");
    o.secretKey = Env("QUIZ_TEST_S3_SECRET_KEY");
    o.publicKeyPem = signer_.PublicKeyPem();
    o.extraEnv = ExtraEnv();
    return o;
  }
  /// Variables a test suite adds to the service's environment.
  virtual std::map<std::string, std::string> ExtraEnv() const { return {}; }
  std::unique_ptr<Service> StartService(const std::string& s3Endpoint) const {
    return std::make_unique<Service>(Options(s3Endpoint));
  }

  Response Put(const std::string& route, std::vector<Part> parts, bool chunked = false,
               bool gzip = false) {
    return PutForm(service_->Port(), route, token_, parts, chunked, gzip);
  }
  Part Quiz() const { return Part{"quiz", std::nullopt, std::to_string(quizId_)}; }

  static std::map<std::string, std::string> AsObject(const std::string& body) {
    std::map<std::string, std::string> out;
    const boost::json::value v = boost::json::parse(body);
    // as_object() and as_string() throw on another JSON type, so an error list passed here ends
    // the test instead of giving an empty map.
    for (const auto& [k, val] : v.as_object()) out[std::string(k)] = val.as_string().c_str();
    return out;
  }
  /// The JSON records of a service run with IS_PROD_LOG=true (other lines skipped).
  static std::vector<boost::json::object> LogRecords(const std::string& log) {
    std::vector<boost::json::object> out;
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      // A last line without a newline still counts: for a log of 2 bytes, end becomes 2 and start
      // 3, which ends the loop.
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + start, end - start);
      boost::system::error_code ec;
      if (line.starts_with("{")) {
        boost::json::value v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) out.push_back(v.as_object());
      }
      start = end + 1;
    }
    return out;
  }
  static std::vector<boost::json::object> RecordsOf(const std::vector<boost::json::object>& all,
                                                    const std::string& msg) {
    std::vector<boost::json::object> out;
    for (const auto& r : all)
      if (r.contains("msg") && r.at("msg").as_string() == msg) out.push_back(r);
    return out;
  }
  static std::vector<std::string> AsArray(const std::string& body) {
    std::vector<std::string> out;
    const boost::json::value v = boost::json::parse(body);
    for (const auto& val : v.as_array()) out.emplace_back(val.as_string().c_str());
    return out;
  }
  /// Content of every byte value, so nothing is lost to text handling.
  static std::string Binary(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // 31 is odd, so 256 consecutive bytes take 256 different values before the pattern repeats;
    // seed 5 starts 5, 36, 67.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
  }

  std::string pg_, s3_;
  TokenSigner signer_;
  std::unique_ptr<QuizRows> rows_;
  std::string account_, token_;
  std::int64_t quizId_ = 0;
  std::string qid_;
  // Declared last, so it is destroyed before the database connection in rows_.
  std::unique_ptr<Service> service_;
};

}  // namespace e2e
