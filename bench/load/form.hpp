#pragma once
// A multipart PUT as the pieces it is written from: small texts the request owns and
// object bodies that point into the content pool, so a 30 MiB request costs a few
// hundred bytes of its own.

#include "content.hpp"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace load {

struct OutgoingRequest {
  std::deque<std::string> texts;         // owned pieces; a deque keeps them in place
  std::vector<std::string_view> pieces;  // the whole request, in order
  std::uint64_t Size() const;
};

class FormBuilder {
 public:
  explicit FormBuilder(const ContentPool& pool);
  void Value(std::string_view field, std::string_view value);
  void File(std::string_view field, std::string_view filename, const Recipe& content);
  /// The request: PUT `path`, kept alive, with "Authorization: Bearer <token>" when a
  /// token is given.
  OutgoingRequest Finish(std::string_view path, const std::optional<std::string>& token);

 private:
  void Text(std::string text);

  const ContentPool& pool_;
  std::string boundary_;
  OutgoingRequest body_;
  std::uint64_t length_ = 0;
};

}  // namespace load
