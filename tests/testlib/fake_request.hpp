#pragma once
// A request with a path, header fields and local values, for driving a middleware or a
// handler without a server. `Base` is the request interface the code under test takes:
// core::HttpRequest for the middleware; a handler's fake derives from
// FakeRequestOf<http::RequestContext> and adds the answer's side.
//
// Header only: it is for tests that link the module of `Base` themselves.

#include "core/http_request.hpp"

#include <algorithm>
#include <any>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testlib {

template <class Base = core::HttpRequest>
class FakeRequestOf : public Base {
 public:
  explicit FakeRequestOf(std::string path) : path_(std::move(path)) {}

  FakeRequestOf& AddHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (std::ranges::equal(n, name, [](char a, char b) { return Lower(a) == Lower(b); })) {
        return std::string_view(v);
      }
    }
    return std::nullopt;
  }
  void SetLocal(std::string key, std::any value) override {
    if (headLook_) return;  // as a server's look at the head alone keeps none
    locals_.emplace_back(std::move(key), std::move(value));
  }
  const std::any* Local(std::string_view key) const override {
    for (const auto& [k, v] : locals_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::size_t LocalCount() const { return locals_.size(); }

  /// Makes the checks that follow a server's look at the head alone (true) or at the
  /// whole request (false, the default); the middleware's note is kept across both.
  FakeRequestOf& SetHeadLook(bool headLook) {
    headLook_ = headLook;
    return *this;
  }
  std::any* MiddlewareNote() override { return &note_; }
  bool IsHeadLook() const override { return headLook_; }

 private:
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::any>> locals_;
  std::any note_;
  bool headLook_ = false;
};

using FakeRequest = FakeRequestOf<>;

}  // namespace testlib
