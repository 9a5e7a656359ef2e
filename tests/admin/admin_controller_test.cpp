#include "admin/admin_controller.hpp"

#include "fakes.hpp"
#include "metrics/registry.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace admin {
namespace {

namespace asio = boost::asio;
using quiz_files_test::FakeRequest;

using Handler = asio::awaitable<core::Status> (AdminController::*)(http::RequestContext&);

void Serve(AdminController& controller, Handler handler, FakeRequest& req) {
  asio::io_context io;
  auto done = asio::co_spawn(asio::make_strand(io), (controller.*handler)(req), asio::use_future);
  io.run();
  ASSERT_TRUE(done.get().has_value());
}

TEST(AdminController, ReadinessAnswersTheFirstReasonItFinds) {
  struct Case {
    const char* what;
    bool stopping;
    bool listening;
    std::optional<core::Status> ping;  // nothing: no ping configured
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ready", false, true, core::Ok(), 200, "ok"},
      {"shutdown has begun", true, true, core::Ok(), 503, "shutting down"},
      {"the service does not listen", false, false, core::Ok(), 503, "not listening"},
      {"the store does not answer", false, true, core::Status(core::Error("connection refused")),
       503, "quiz store: connection refused"},
      {"no store to ask", false, true, std::nullopt, 503, "quiz store: not configured"},
  };
  for (const auto& c : cases) {
    AdminDeps deps;
    deps.stopping = [&] { return c.stopping; };
    deps.listening = [&] { return c.listening; };
    std::optional<bool> hadDeadline;
    if (c.ping) {
      deps.pingQuizStore = [&](core::Context ctx) -> asio::awaitable<core::Status> {
        hadDeadline = ctx.Deadline().has_value();
        co_return *c.ping;
      };
    }
    AdminController controller(std::move(deps));
    FakeRequest req;
    Serve(controller, &AdminController::Readyz, req);
    EXPECT_EQ(req.status, c.status) << c.what;
    EXPECT_EQ(req.body, c.body) << c.what;
    if (hadDeadline) EXPECT_TRUE(*hadDeadline) << c.what << ": the ping must be bounded";
  }
}

TEST(AdminController, MetricsAreTheRegistrysExposition) {
  auto registry = std::make_shared<metrics::Registry>(core::Loops());
  registry->AddCounter("t_total", "T.").Add(0, 0, 5);
  AdminDeps deps;
  deps.metrics = registry;
  AdminController controller(std::move(deps));
  FakeRequest req;
  Serve(controller, &AdminController::Metrics, req);
  EXPECT_EQ(req.status, 200);
  EXPECT_EQ(req.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(req.body, "# HELP t_total T.\n# TYPE t_total counter\nt_total 5\n");
}

}  // namespace
}  // namespace admin
