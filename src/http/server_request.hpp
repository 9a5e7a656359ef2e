#pragma once
// ServerRequest: the server's RequestContext. It owns everything of one request (its
// header fields, body or parsed form, locals, context and answer), so the request's
// temporary files and memory go when it goes (the form's sooner: see ReleaseForm).

#include "core/middleware.hpp"
#include "form/multipart_form.hpp"
#include "http/request_context.hpp"

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

class ServerRequest final : public RequestContext {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  /// `ctx`: the request's context. `loop`: the index of the loop it is served on.
  ServerRequest(std::string method, std::string target, Fields fields, core::Context ctx,
                std::size_t loop = kNoLoop);
  /// The context of a request served by the server: a cancellable child of `parent`, made
  /// when it is first asked for. Most answers (a refusal, 404) never ask, and making one
  /// costs several allocations; one made later starts out as the parent is then, which is
  /// all a child made at once could show by that time.
  struct ChildOf {
    core::Context parent;
  };
  ServerRequest(std::string method, std::string target, Fields fields, ChildOf ctx,
                std::size_t loop);

  // core::HttpRequest
  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Header(std::string_view name) const override;
  void SetLocal(std::string key, std::any value) override;
  const std::any* Local(std::string_view key) const override;
  std::any* MiddlewareNote() override { return &middlewareNote_; }
  void AddLogField(std::string key, std::string value) override {
    logFields_.emplace_back(std::move(key), std::move(value));
  }

  // RequestContext
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  /// Only on the request's loop (a server's request makes its context on first use).
  const core::Context& Context() const override {
    if (!ctx_) ctx_ = parent_.WithCancel();
    return *ctx_;
  }
  /// Cancels the request's context, if one was made: what the request started ends.
  void CancelContext() const {
    if (ctx_) ctx_->Cancel();
  }
  std::size_t Loop() const override { return loop_; }
  const LogFields& IdFields() const override {
    return idFields_ != nullptr ? *idFields_ : RequestContext::IdFields();
  }
  /// `fields` must outlive the request (the connection keeps them for its access record).
  void SetIdFields(const LogFields& fields) { idFields_ = &fields; }
  std::chrono::steady_clock::time_point Started() const override { return started_; }
  void SetStarted(std::chrono::steady_clock::time_point at) { started_ = at; }
  /// The request's header fields, for their storage to be reused once it is done.
  Fields TakeFields() { return std::move(fields_); }
  /// What handlers and the middleware added for the access log (AddLogField).
  LogFields TakeAddedLogFields() { return std::move(logFields_); }
  core::Result<const form::MultipartForm*> Form() override;
  void SetStatus(int status) override { status_ = status; }
  void SetBody(std::string body, std::string_view contentType = {}) override;
  void SendStatus(int status) override;
  void SetFailureStatus(int status, std::string_view text) override {
    failureStatus_ = status;
    failureText_ = text;
  }
  /// What a handler's failure is answered with: the status recorded for its text, else 500.
  int StatusForFailure(const core::Error& failure) const {
    return failureStatus_ > 0 && failure.Text() == failureText_ ? failureStatus_ : 500;
  }

  /// The form parsed while the body was read.
  void SetParsedForm(form::MultipartForm form) { form_ = std::move(form); }
  /// Why the body read is no form; Form() answers it to the handler that asks.
  void SetFormFailure(core::Error failure) { formError_ = std::move(failure); }
  /// Lets go of the form, its memory and its temporary file, once the handler is done with
  /// it. Form() must not be called afterwards.
  void ReleaseForm() { form_.reset(); }

  /// The middleware's refusal of the request's head, found before its body was read (whose
  /// contents were then dropped): Dispatch answers it instead of running the middleware
  /// again, so a body that was not kept can never reach a handler.
  void SetHeadRefusal(core::Verdict verdict) { headRefusal_ = std::move(verdict); }
  const std::optional<core::Verdict>& HeadRefusal() const { return headRefusal_; }

  /// Replaces the whole answer with a plain-text one.
  void Answer(int status, std::string body);
  void AddResponseHeader(std::string name, std::string value) override {
    responseHeaders_.emplace_back(std::move(name), std::move(value));
  }

  int ResponseStatus() const { return status_; }
  const std::string& ResponseBody() const { return responseBody_; }
  std::string TakeResponseBody() { return std::move(responseBody_); }
  /// The answer's Content-Type: the handler's, else text/plain for a non-empty body.
  std::string_view ResponseContentType() const;
  const Fields& ResponseHeaders() const { return responseHeaders_; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  Fields fields_;
  core::Context parent_;                      // what a context made on first use derives from
  mutable std::optional<core::Context> ctx_;  // the request's context, once made
  std::size_t loop_;
  std::vector<std::pair<std::string, std::any>> locals_;
  const LogFields* idFields_ = nullptr;
  LogFields logFields_;
  std::chrono::steady_clock::time_point started_;

  std::optional<form::MultipartForm> form_;
  std::optional<core::Error> formError_;
  std::optional<core::Verdict> headRefusal_;
  std::any middlewareNote_;

  int status_ = 200;
  int failureStatus_ = 0;
  std::string failureText_;
  std::string responseBody_;
  std::string responseContentType_;
  Fields responseHeaders_;
};

/// The path of a request target: no query string; an absolute-form target loses its
/// scheme and authority. Nothing is decoded.
std::string_view TargetPath(std::string_view target);

}  // namespace http
