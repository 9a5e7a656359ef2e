// Retries, aborts and cancellation, with a fault-injecting proxy in front of the real
// test store: after the faults the stored bytes must be exactly the uploaded ones.

#include "fault_proxy.hpp"
#include "storage/asset_writer.hpp"
#include "store_fixture.hpp"
#include "testlib/faulty_stream.hpp"
#include "testlib/wait.hpp"

#include <atomic>
#include <map>
#include <set>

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
  void SetUp() override { SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT"); }
  // Puts `bytes` through a client whose store is `proxy`.
  core::Status Put(FaultProxy& proxy, const std::string& key, const std::string& bytes,
                   core::Context ctx = core::Context::Background()) {
    return Put(proxy, key, Memory(bytes), ctx);
  }
  core::Status Put(FaultProxy& proxy, const std::string& key,
                   std::shared_ptr<const support::ReadStream> stream,
                   core::Context ctx = core::Context::Background()) {
    auto client = NewClient(io_.Loops(), StoreOptions(proxy.Endpoint()));
    const auto size = stream->Size();
    return io_.Run(client->PutObject(ctx, std::string(kBucket), key, std::move(stream), size));
  }
  static std::string Stored(const std::string& key) {
    auto got = ReadBack(key);
    return got.status == 200 ? got.body : "<missing: " + got.body + ">";
  }

  core::EventLoops io_{1};
};

TEST_F(Retries, BusyAnswersTwiceThenStored) {
  std::atomic<int> puts{0};
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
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
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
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
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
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
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT") return Action::Error(403, "AccessDenied", "Access Denied");
    return Action::Pass();
  });
  auto st = Put(proxy, UniqueName("retry/denied"), "abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Access Denied");
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 1);
}

// With the signed payload hash and Content-MD5, a PUT sent again after a dropped
// connection and a busy answer carries the same digests (hashed once, from a file read
// anew for each attempt) and stores the exact bytes; a store refusing the payload as
// damaged is not asked again, and the failure names its refusal.
TEST_F(Retries, RepeatedPutsCarryTheSameDigestsAndADamagedPayloadIsNotRetried) {
  std::atomic<int> puts{0};
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method != "PUT") return Action::Pass();
    const int n = puts++;
    if (n == 0) return Action::DropMidBody();
    if (n == 1) return Action::Error(503, "SlowDown", "Please reduce your request rate.");
    return Action::Pass();
  });
  auto options = StoreOptions(proxy.Endpoint());
  options.payloadSigning = storage::PayloadSigning::kSigned;
  options.contentMd5 = true;
  auto client = NewClient(io_.Loops(), options);
  const std::string key = UniqueName("retry/digests");
  const std::string bytes = Pattern(300000, 9);
  auto st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key,
                                      Spilled(bytes), static_cast<std::int64_t>(bytes.size())));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(Stored(key) == bytes);
  std::set<std::string> digests;
  for (const auto& r : proxy.Requests()) {
    if (r.method != "PUT") continue;
    const auto field = [&](const std::string& name) {
      const auto at = r.head.find("\r\n" + name + ": ");
      return at == std::string::npos ? std::string()
                                     : r.head.substr(at, r.head.find("\r\n", at + 2) - at);
    };
    EXPECT_NE(field("Content-MD5"), "");
    EXPECT_EQ(field("x-amz-content-sha256").size(), 2 + 22 + 64u);
    digests.insert(field("x-amz-content-sha256") + field("Content-MD5"));
  }
  EXPECT_EQ(puts.load(), 3);
  EXPECT_EQ(digests.size(), 1u);

  FaultProxy refusing(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT")
      return Action::Error(400, "BadDigest", "The Content-MD5 you specified did not match.");
    return Action::Pass();
  });
  options.endpoint = *storage::ParseEndpoint(refusing.Endpoint(), false);
  client = NewClient(io_.Loops(), options);
  st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket),
                                 UniqueName("retry/baddigest"), Memory(bytes),
                                 static_cast<std::int64_t>(bytes.size())));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "the store refused the payload as damaged: BadDigest (The Content-MD5 you specified "
            "did not match.)");
  EXPECT_EQ(Count(refusing.Requests(), "PUT"), 1);
}

TEST_F(Retries, StoreThatNeverAnswersIsLeftOnCancellation) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    return r.method == "PUT" ? Action::Hang() : Action::Pass();
  });
  core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled once the store holds the request unanswered.
  std::thread canceller([ctx, &proxy] {
    testlib::WaitFor([&] { return Count(proxy.Requests(), "PUT") == 1; });
    ctx.Cancel();
  });
  const std::string key = UniqueName("retry/hang");
  auto st = Put(proxy, key, Pattern(100000), ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled)) << st.error().Text();
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 1);  // cancellation is not retried
  EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
}

// A store that takes a request and never answers: each such attempt ends once it has
// gone without a byte for the stall limit and is repeated; once the object's time has run
// out no attempt starts, and the write fails with the last attempt's failure. (The bounds
// on the time taken are slack checks of the deadlines, not of speed.)
TEST_F(Retries, StalledAttemptsAreRepeatedUntilTheObjectsTimeRunsOut) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int hung;  // PUTs left unanswered before the store answers again; -1: all of them
  };
  const Case cases[] = {{"one stalled attempt, then stored", 1}, {"every attempt stalled", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> puts{0};
    FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
      if (r.method == "PUT" && (c.hung < 0 || puts++ < c.hung)) return Action::Hang();
      return Action::Pass();
    });
    auto options = StoreOptions(proxy.Endpoint());
    options.stallTimeout = milliseconds(300);
    options.objectTimeout = milliseconds(2500);
    auto client = NewClient(io_.Loops(), options);
    const std::string key = UniqueName("retry/stalled");
    const std::string bytes = Pattern(100000, 9);
    const auto start = std::chrono::steady_clock::now();
    auto st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key,
                                        Memory(bytes), static_cast<std::int64_t>(bytes.size())));
    const auto took = std::chrono::steady_clock::now() - start;
    const int sent = Count(proxy.Requests(), "PUT");
    if (c.hung > 0) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_GE(sent, c.hung + 1);  // a busy machine may stall a passed attempt too
      EXPECT_TRUE(Stored(key) == bytes);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const std::string text = st.error().Text();
    EXPECT_TRUE(text.starts_with("the time for the object (2500ms) ran out after ")) << text;
    EXPECT_TRUE(text.ends_with("wait for the answer of the store: timed out")) << text;
    // Several attempts of a stall limit each, fewer than the ten of the retry policy.
    EXPECT_GE(sent, 3);
    EXPECT_LT(sent, 10);
    EXPECT_NE(text.find(std::to_string(sent) + " attempts"), std::string::npos) << text;
    EXPECT_LT(took, milliseconds(2500 + 300) + std::chrono::seconds(5));
    EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
  }
}

// A store that stops reading in the middle of a body: the write that stalls fails the
// attempt, which ends with a reset (a store must not take the short body for the whole
// object), and the next attempt stores it.
TEST_F(Retries, BodyStalledOnTheWayEndsWithAResetAndIsSentAgain) {
  std::atomic<int> puts{0};
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && puts++ == 0) return Action::StallMidBody(std::chrono::seconds(3));
    return Action::Pass();
  });
  auto options = StoreOptions(proxy.Endpoint());
  options.stallTimeout = std::chrono::seconds(1);
  auto client = NewClient(io_.Loops(), options);
  const std::string key = UniqueName("retry/body-stalled");
  // More than the socket buffers on both sides hold, below the multipart threshold.
  const std::string bytes = Pattern(15u << 20, 11);
  auto st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key,
                                      Memory(bytes), static_cast<std::int64_t>(bytes.size())));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_GE(Count(proxy.Requests(), "PUT"), 2);
  EXPECT_TRUE(Stored(key) == bytes);
  // The stalled request's end is seen once the proxy reads again.
  const auto firstPut = [&] {
    for (const auto& r : proxy.Requests())
      if (r.method == "PUT") return r;
    return SeenRequest{};
  };
  EXPECT_TRUE(testlib::WaitFor([&] { return firstPut().bodyEnd != BodyEnd::kWhole; }));
  EXPECT_EQ(firstPut().bodyEnd, BodyEnd::kReset);
}

// The parts of a multipart upload share the object's time: once it has run out with
// parts stalled, no part starts again, the upload is aborted and never completed.
TEST_F(Retries, MultipartUploadOutOfTimeIsAborted) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && r.target.find("partNumber=2") != std::string::npos) {
      return Action::Hang();
    }
    if (r.method == "DELETE") return Action::Answer(204, "");
    return Action::Pass();
  });
  auto options = StoreOptions(proxy.Endpoint());
  options.stallTimeout = std::chrono::milliseconds(300);
  options.objectTimeout = std::chrono::seconds(2);
  auto client = NewClient(io_.Loops(), options);
  const std::string key = UniqueName("retry/multipart-stalled");
  const std::string bytes = Pattern(storage::kPartSize + 1, 10);
  auto st = io_.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key,
                                      Memory(bytes), static_cast<std::int64_t>(bytes.size())));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("ran out"), std::string::npos) << st.error().Text();
  const auto seen = proxy.Requests();
  int second = 0;
  for (const auto& r : seen) {
    second += r.method == "PUT" && r.target.find("partNumber=2") != std::string::npos;
    if (r.method == "POST") EXPECT_EQ(r.target.find("uploadId="), std::string::npos) << r.target;
  }
  EXPECT_GE(second, 2);  // stalled, and repeated while there was time
  EXPECT_LT(second, 10);
  EXPECT_EQ(Count(seen, "DELETE"), 1);
  EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
}

// The upload's own content cannot be read part-way (a file failing under the reader): the
// failure is returned, no request is sent again for it, the request cut short ends with a
// reset (never in order, which a store could take for the body's end), and a multipart
// upload is aborted, never completed. (The test store writes a request's bytes into the
// object as they arrive and keeps them when the request fails however it ends, so only
// the multipart case can ask it for the object.)
TEST_F(Retries, ContentThatFailsToReadIsNotRetriedAndNotCompleted) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t failFrom;
    bool multipart;
  };
  const Case cases[] = {
      {"single request", 200000, 70000, false},
      {"multipart, first part", storage::kPartSize + 1, 70000, true},
  };
  for (const auto& c : cases) {
    FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"),
                     [](const SeenRequest&) { return Action::Pass(); });
    auto stream = std::make_shared<testlib::FaultyStream>(Pattern(c.size));
    stream->FailFrom(c.failFrom);
    const std::string key = UniqueName("retry/unreadable");
    auto st = Put(proxy, key, stream);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().Text().find("read failed"), std::string::npos)
        << c.name << ": " << st.error().Text();
    // The proxy sees the reset arrive on its own thread.
    auto resets = [&] {
      int n = 0;
      for (const auto& r : proxy.Requests()) n += r.bodyEnd == BodyEnd::kReset;
      return n;
    };
    EXPECT_TRUE(testlib::WaitFor([&] { return resets() >= 1; })) << c.name;
    const auto seen = proxy.Requests();
    std::map<std::string, int> sent;  // each PUT target at most once
    for (const auto& r : seen) {
      if (r.method == "PUT") EXPECT_EQ(++sent[r.target], 1) << c.name << ": " << r.target;
      EXPECT_NE(r.bodyEnd, BodyEnd::kClosedInOrder) << c.name << ": " << r.target;
      if (r.method == "POST") {
        EXPECT_EQ(r.target.find("uploadId="), std::string::npos) << c.name << ": " << r.target;
      }
    }
    EXPECT_EQ(Count(seen, "DELETE"), c.multipart ? 1 : 0) << c.name;
    if (c.multipart) EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos) << c.name;
  }
}

// A part refused half-way: the upload is aborted with its own id, never completed,
// and no object appears. (The test store keeps no list of pending uploads to ask, so
// the abort is checked where it goes out.)
TEST_F(Retries, FailedMultipartUploadIsAborted) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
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
TEST_F(Retries, CancelledMultipartUploadIsAborted) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos) {
      return Action::Hang();
    }
    if (r.method == "DELETE") return Action::Answer(204, "");
    return Action::Pass();
  });
  core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled once the store holds both parts unanswered.
  std::thread canceller([ctx, &proxy] {
    testlib::WaitFor([&] { return Count(proxy.Requests(), "PUT") == 2; });
    ctx.Cancel();
  });
  const std::string key = UniqueName("retry/multipart-cancel");
  auto st = Put(proxy, key, Pattern(storage::kPartSize + 1, 5), ctx);
  canceller.join();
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

// The request cancelled while the start of its upload is on its way to the store: the
// store begins the upload all the same, so its answer is awaited and the upload it names
// aborted; no part is sent.
TEST_F(Retries, UploadStartedAsTheRequestIsCancelledIsAborted) {
  core::Context ctx = core::Context::Background().WithCancel();
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "POST" && r.target.ends_with("?uploads=")) ctx.Cancel();
    if (r.method == "DELETE") return Action::Answer(204, "");
    return Action::Pass();
  });
  const std::string key = UniqueName("retry/multipart-start-cancel");
  auto st = Put(proxy, key, Pattern(storage::kPartSize + 1, 6), ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled)) << st.error().Text();
  const auto seen = proxy.Requests();
  EXPECT_EQ(Count(seen, "POST"), 1);  // the start, never a completion
  EXPECT_EQ(Count(seen, "PUT"), 0);
  ASSERT_EQ(Count(seen, "DELETE"), 1);
  for (const auto& r : seen) {
    if (r.method == "DELETE") {
      EXPECT_NE(r.target.find("uploadId="), std::string::npos);
      EXPECT_FALSE(r.target.ends_with("uploadId=")) << r.target;
    }
  }
  EXPECT_NE(Stored(key).rfind("<missing", 0), std::string::npos);
}

// A store that refuses a request signed for the wrong region names the right one: the
// request is signed again for it at once, and later requests use it from the start.
TEST_F(Retries, RegionNamedInARefusalIsCachedAndTheRequestRepeated) {
  std::atomic<int> puts{0};
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [&](const SeenRequest& r) {
    if (r.method == "PUT" && puts++ == 0) {
      return Action::Answer(
          400,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AuthorizationHeaderMalformed"
          "</Code><Message>the region 'us-east-1' is wrong; expecting 'eu-west-1'</Message>"
          "<Region>eu-west-1</Region></Error>");
    }
    return Action::Pass();
  });
  auto client = NewClient(io_.Loops(), StoreOptions(proxy.Endpoint()));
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

// Each loop keeps its own copy of the bucket's region; the store is asked once for all.
TEST_F(Retries, TheBucketsRegionIsAskedOnceForAllLoops) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [](const SeenRequest&) { return Action::Pass(); });
  core::EventLoops loops(4);
  auto client = NewClient(loops.Loops(), StoreOptions(proxy.Endpoint()));
  for (std::size_t loop = 0; loop < 4; ++loop) {
    const std::string key = UniqueName("retry/regions");
    auto st = loops.Run(loop, client->PutObject(core::Context::Background(), std::string(kBucket),
                                                key, Memory("abc"), 3));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Stored(key), "abc");
  }
  EXPECT_EQ(Count(proxy.Requests(), "GET"), 1);
  EXPECT_EQ(Count(proxy.Requests(), "PUT"), 4);
}

TEST_F(Retries, ThroughAnHttpProxyInAbsoluteForm) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [](const SeenRequest&) { return Action::Pass(); });
  auto options = StoreOptions();
  auto proxyEndpoint = storage::ParseEndpoint(proxy.Endpoint(), false);
  options.proxy.http = storage::ProxyServer{proxyEndpoint->host, proxyEndpoint->port, {}};
  auto client = NewClient(io_.Loops(), options);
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
