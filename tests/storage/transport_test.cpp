// The transport's idle connections: kept per event loop and reused there, never handed
// to a caller on another io_context, and dropped as soon as the store closes them.

#include "fault_proxy.hpp"
#include "storage/asset_writer.hpp"
#include "storage/http_transport.hpp"
#include "store_fixture.hpp"
#include "testlib/wait.hpp"

#include <atomic>
#include <future>

namespace {

using namespace storage_test;

std::shared_ptr<storage::Transport> NewTransportTo(const core::Loops& loops,
                                                   const std::string& endpoint) {
  storage::TransportOptions o;
  o.endpoint = *storage::ParseEndpoint(endpoint, false);
  auto t = storage::NewTransport(loops, std::move(o));
  EXPECT_TRUE(t.has_value());
  return t ? *t : nullptr;
}

storage::WireRequest Get(const std::string& target, const std::string& host) {
  storage::WireRequest r;
  r.method = "GET";
  r.target = target;
  r.headers = {{"Host", host}};
  return r;
}

class IdleConnections : public ::testing::Test {
 protected:
  // `n` requests at once on `loop`; the statuses they got (0 for a failure). The stand-in
  // store holds each answer until all `n` have arrived: otherwise one request may end
  // before the next has started, which then reuses its connection instead of dialing.
  std::vector<int> Burst(core::EventLoops& io, std::size_t loop, storage::Transport& t, int n,
                         const std::string& target, const std::string& host) {
    arrived_ = 0;
    burst_ = n;
    std::vector<std::future<core::Result<storage::S3Response>>> pending;
    for (int i = 0; i < n; ++i) {
      pending.push_back(asio::co_spawn(io.Loops().At(loop),
                                       t.RoundTrip(core::Context::Background(), Get(target, host)),
                                       asio::use_future));
    }
    std::vector<int> statuses;
    for (auto& p : pending) {
      auto r = p.get();
      statuses.push_back(r ? r->status : 0);
    }
    return statuses;
  }

  std::atomic<int> arrived_{0};  // requests the stand-in store has seen since the burst began
  std::atomic<int> burst_{1};
  // A stand-in store that answers every request itself and keeps the connection; it
  // never reaches the store behind it.
  FaultProxy store_{"127.0.0.1:1", [this](const SeenRequest&) {
                      ++arrived_;
                      testlib::WaitFor([this] { return arrived_ >= burst_; });
                      return Action::Answer(200, "ok");
                    }};
};

// Requests one after another on a loop go over one connection; each loop has its own;
// callers off the loops are served on the loops in turn, over the loops' connections.
TEST_F(IdleConnections, AreReusedOnTheLoopThatMadeThem) {
  core::EventLoops io(2);
  // None of the transport's loops; destroyed before them, as soon as their answers are back.
  core::EventLoops outsideA(1), outsideB(1);
  auto t = NewTransportTo(io.Loops(), store_.Endpoint());
  auto roundTrip = [&](core::EventLoops& on, std::size_t loop) {
    auto r = on.Run(loop, t->RoundTrip(core::Context::Background(), Get("/x", "store")));
    return r ? r->status : 0;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(roundTrip(io, 0), 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(roundTrip(io, 1), 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(roundTrip(outsideA, 0), 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(roundTrip(outsideB, 0), 200);
  std::vector<int> connections;
  for (const auto& r : store_.Requests()) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 2, 2, 2, 1, 2, 1, 2}));
  EXPECT_EQ(t->IdleConnections(), 2u);
}

// The store ends its idle keep-alive connections: the client closes its side at once and
// forgets them (none is left in CLOSE_WAIT), and the next request dials afresh.
TEST_F(IdleConnections, ClosedByTheStoreAreDroppedAtOnce) {
  core::EventLoops io(2), outside(1);
  auto t = NewTransportTo(io.Loops(), store_.Endpoint());
  for (std::size_t loop = 0; loop < 2; ++loop) {
    EXPECT_EQ(Burst(io, loop, *t, 3, "/x", "store"), std::vector<int>(3, 200));
  }
  // Served on a loop, over one of its idle connections.
  EXPECT_EQ(outside.Run(t->RoundTrip(core::Context::Background(), Get("/x", "store")))->status,
            200);
  ASSERT_EQ(t->IdleConnections(), 6u);
  EXPECT_EQ(store_.CloseIdle(), 6);
  EXPECT_TRUE(testlib::WaitFor([&] { return t->IdleConnections() == 0; }));
  EXPECT_TRUE(testlib::WaitFor([&] { return store_.OpenConnections() == 0; }));
  EXPECT_EQ(Burst(io, 0, *t, 1, "/x", "store"), std::vector<int>{200});
  EXPECT_EQ(store_.Accepted(), 7);
}

// The same against the real test store, which closes idle keep-alive connections after
// a few seconds of its own: none of a burst's connections outlives that.
TEST_F(IdleConnections, OfABurstAreGoneOnceTheRealStoreClosesThem) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
  core::EventLoops io(2);
  const std::string endpoint = Env("QUIZ_TEST_S3_ENDPOINT");
  auto t = NewTransportTo(io.Loops(), endpoint);
  const std::string target = "/" + std::string(storage::kBucket) + "?location";
  for (std::size_t loop = 0; loop < 2; ++loop) {
    for (int status : Burst(io, loop, *t, 8, target, endpoint)) EXPECT_NE(status, 0);
  }
  EXPECT_GT(t->IdleConnections(), 0u);
  EXPECT_TRUE(testlib::WaitFor([&] { return t->IdleConnections() == 0; }, std::chrono::seconds(60)))
      << t->IdleConnections() << " still idle";
}

}  // namespace
