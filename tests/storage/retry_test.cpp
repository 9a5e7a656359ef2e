// Retries, aborts and cancellation, with a fault-injecting proxy in front of the real
// test store: after the faults the stored bytes must be exactly the uploaded ones.

#include "fault_proxy.hpp"
#include "storage/asset_writer.hpp"
#include "store_fixture.hpp"

#include <atomic>

namespace {

using namespace storage_test;
using storage::kBucket;

std::shared_ptr<const support::ReadStream> Memory(std::string bytes) {
  return std::make_shared<support::MemoryStream>(std::move(bytes));
}

int Count(const std::vector<SeenRequest>& seen, const std::string& method) {
  int n = 0;
  for (const auto& r : seen) n += r.method == method;
  return n;
}

class Retries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Env("QUIZ_TEST_S3_ENDPOINT")) GTEST_SKIP() << "QUIZ_TEST_S3_ENDPOINT is not set";
    direct_ = NewClient(io_.io(), StoreOptions());
  }
  // Puts `bytes` through a client whose store is `proxy`.
  core::Status Put(FaultProxy& proxy, const std::string& key, const std::string& bytes,
                   core::Context ctx = core::Context::Background()) {
    auto client = NewClient(io_.io(), StoreOptions(proxy.Endpoint()));
    return io_.Run(client->PutObject(ctx, std::string(kBucket), key, Memory(bytes),
                                     static_cast<std::int64_t>(bytes.size())));
  }
  std::string Stored(const std::string& key) {
    auto got = GetObject(io_, *direct_, std::string(kBucket), key);
    return got.status == 200 ? got.body : "<missing: " + got.body + ">";
  }

  IoThreads io_;
  std::shared_ptr<storage::S3Client> direct_;
};

TEST_F(Retries, BusyAnswersTwiceThenStored) {
  std::atomic<int> puts{0};
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && puts++ < 2) {
      return Action::Error(503, "SlowDown", "Please reduce your request rate.");
    }
    return Action::Pass();
  });
  const std::string key = UniqueName("retry/busy");
  const std::string bytes = Pattern(200000, 7);  // several signed chunks, re-signed each time
  auto st = Put(proxy, key, bytes);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 3);
  EXPECT_TRUE(Stored(key) == bytes);
}

TEST_F(Retries, ConnectionDroppedMidBodyThenStored) {
  std::atomic<int> puts{0};
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && puts++ == 0) return Action::DropMidBody();
    return Action::Pass();
  });
  const std::string key = UniqueName("retry/dropped");
  const std::string bytes = Pattern(300000, 8);
  auto st = Put(proxy, key, bytes);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 2);
  EXPECT_TRUE(Stored(key) == bytes);
}

TEST_F(Retries, GivesUpAfterTenAttemptsWithTheLastFailure) {
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT")
      return Action::Error(500, "InternalError", "We encountered an internal error.");
    return Action::Pass();
  });
  auto st = Put(proxy, UniqueName("retry/exhausted"), "abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "We encountered an internal error.");
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 10);
}

TEST_F(Retries, RefusalIsNotRetried) {
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT") return Action::Error(403, "AccessDenied", "Access Denied");
    return Action::Pass();
  });
  auto st = Put(proxy, UniqueName("retry/denied"), "abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Access Denied");
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 1);
}

// The request is cancelled once the store has it and will never answer.
TEST_F(Retries, StoreThatNeverAnswersIsLeftOnCancellation) {
  core::Context ctx = core::Context::Background().WithCancel();
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method != "PUT") return Action::Pass();
    ctx.Cancel();
    return Action::Hang();
  });
  const std::string key = UniqueName("retry/hang");
  auto st = Put(proxy, key, Pattern(100000), ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled)) << st.error().Text();
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 1);  // cancellation is not retried
  EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
}

// A part refused half-way: the upload is aborted with its own id, never completed,
// and no object appears. (The test store keeps no list of pending uploads to ask, so
// the abort is checked where it goes out.)
TEST_F(Retries, FailedMultipartUploadIsAborted) {
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && r.target.find("partNumber=2") != std::string::npos) {
      return Action::Error(400, "EntityTooLarge",
                           "Your proposed upload exceeds the maximum allowed size");
    }
    if (r.method == "DELETE") return Action::Answer(204, "");
    return Action::Pass();
  });
  const std::string key = UniqueName("retry/multipart");
  auto st = Put(proxy, key, Pattern(storage::kPartSize + 1, 3));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Your proposed upload exceeds the maximum allowed size");
  const auto seen = proxy.Requests();
  std::string uploadId;
  for (const auto& r : seen) {
    const auto at = r.target.find("uploadId=");
    if (r.method == "PUT" && at != std::string::npos) uploadId = r.target.substr(at + 9);
  }
  ASSERT_FALSE(uploadId.empty());
  EXPECT_EQ(Count(seen, "DELETE"), 1);
  for (const auto& r : seen) {
    if (r.method == "DELETE") EXPECT_NE(r.target.find("uploadId=" + uploadId), std::string::npos);
    if (r.method == "POST") EXPECT_EQ(r.target.find("uploadId="), std::string::npos) << r.target;
  }
  EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
}

// A part that never gets an answer when the request is cancelled: the upload is
// still aborted, never completed.
// The request is cancelled once both parts are in flight, whatever the machine's speed.
TEST_F(Retries, CancelledMultipartUploadIsAborted) {
  core::Context ctx = core::Context::Background().WithCancel();
  std::atomic<int> parts{0};
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos) {
      if (++parts == 2) ctx.Cancel();
      return Action::Hang();
    }
    if (r.method == "DELETE") return Action::Answer(204, "");
    return Action::Pass();
  });
  const std::string key = UniqueName("retry/multipart-cancel");
  auto st = Put(proxy, key, Pattern(storage::kPartSize + 1, 5), ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled)) << st.error().Text();
  const auto seen = proxy.Requests();
  EXPECT_EQ(Count(seen, "PUT"), 2);  // both parts, each sent once
  EXPECT_EQ(Count(seen, "DELETE"), 1);
  for (const auto& r : seen) {
    if (r.method == "DELETE") {
      EXPECT_NE(r.target.find("uploadId="), std::string::npos);
    }
    if (r.method == "POST") {
      EXPECT_EQ(r.target.find("uploadId="), std::string::npos) << r.target;
    }
  }
  EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
}

// A store that refuses a request signed for the wrong region names the right one: the
// request is signed again for it at once, and later requests use it from the start.
TEST_F(Retries, RegionNamedInARefusalIsCachedAndTheRequestRepeated) {
  std::atomic<int> puts{0};
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && puts++ == 0) {
      return Action::Answer(
          400,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AuthorizationHeaderMalformed"
          "</Code><Message>the region 'us-east-1' is wrong; expecting 'eu-west-1'</Message>"
          "<Region>eu-west-1</Region></Error>");
    }
    return Action::Pass();
  });
  auto client = NewClient(io_.io(), StoreOptions(proxy.Endpoint()));
  const std::string first = UniqueName("retry/region"), second = UniqueName("retry/region");
  for (const std::string& key : {first, second}) {
    auto st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key,
                                        Memory("abc"), 3));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Stored(key), "abc");
  }
  std::vector<std::string> putRegions;
  int discoveries = 0;
  for (const auto& r : proxy.Requests()) {
    if (r.method == "GET" && r.target.find("location") != std::string::npos) ++discoveries;
    if (r.method != "PUT") continue;
    const auto scope = r.authorization.find("/s3/aws4_request");
    const auto date = r.authorization.rfind('/', scope - 1);
    putRegions.push_back(scope == std::string::npos || date == std::string::npos
                             ? "?"
                             : r.authorization.substr(date + 1, scope - date - 1));
  }
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(putRegions, (std::vector<std::string>{"us-east-1", "eu-west-1", "eu-west-1"}));
}

TEST_F(Retries, ThroughAnHttpProxyInAbsoluteForm) {
  FaultProxy proxy(*Env("QUIZ_TEST_S3_ENDPOINT"),
                   [](const SeenRequest&) { return Action::Pass(); });
  auto options = StoreOptions();
  auto proxyEndpoint = storage::ParseEndpoint(proxy.Endpoint(), false);
  options.proxy.http = storage::ProxyServer{proxyEndpoint->host, proxyEndpoint->port, {}};
  auto client = NewClient(io_.io(), options);
  const std::string key = UniqueName("proxy/abs") + "/A b";
  const std::string bytes = Pattern(100000, 4);
  auto st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key,
                                      Memory(bytes), static_cast<std::int64_t>(bytes.size())));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);  // the bucket's location, then the object
  for (const auto& r : seen) EXPECT_TRUE(r.absoluteForm) << r.target;
  EXPECT_TRUE(Stored(key) == bytes);
}

}  // namespace
