/*
 * Runs the middleware early on a view that forwards reads of the request but drops the locals it
 * sets.
 */
#include "http/head_check.hpp"

namespace http {
namespace {

class HeadView final : public core::HttpRequest {
 public:
  explicit HeadView(ServerRequest& request) : request_(request) {}
  std::string_view Path() const override { return request_.Path(); }
  std::optional<std::string_view> Header(std::string_view name) const override {
    return request_.Header(name);
  }
  void SetLocal(std::string, std::any) override {}
  const std::any* Local(std::string_view) const override { return nullptr; }
  // The note is the request's own, so what the middleware leaves there outlasts this view.
  std::any* MiddlewareNote() override { return request_.MiddlewareNote(); }
  bool IsHeadLook() const override { return true; }

 private:
  ServerRequest& request_;
};

}  // namespace

std::optional<core::Verdict> RefusalOfHead(const core::Middleware& middleware,
                                           ServerRequest& request) {
  // An unset middleware counts as a pass.
  if (!middleware) return std::nullopt;
  HeadView view(request);
  auto verdict = middleware(view);
  if (verdict.pass) return std::nullopt;
  return verdict;
}

}  // namespace http
