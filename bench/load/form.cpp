/*
 * Builds a multipart PUT as a list of views. Text stores each framing string in the request and
 * records a view of it, while File adds a view straight into the pool, which must therefore
 * outlive the request. Finish comes last: it closes the body and puts the HTTP head in front.
 */
#include "form.hpp"

#include <random>

namespace load {

std::uint64_t OutgoingRequest::Size() const {
  std::uint64_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

FormBuilder::FormBuilder(const ContentPool& pool) : pool_(pool) {
  // Random enough never to occur inside the pool's random bytes.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  boundary_ = "loadBoundary" + std::to_string(rng()) + std::to_string(rng());
}

void FormBuilder::Text(std::string text) {
  length_ += text.size();
  body_.texts.push_back(std::move(text));
  // The view is taken of the stored string, since short strings carry their characters along when
  // moved.
  body_.pieces.push_back(body_.texts.back());
}

void FormBuilder::Value(std::string_view field, std::string_view value) {
  Text("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
       "\"\r\n\r\n" + std::string(value) + "\r\n");
}

void FormBuilder::File(std::string_view field, std::string_view filename, const Recipe& content) {
  Text("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
       "\"; filename=\"" + std::string(filename) +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + pool_.Head(content));
  const std::string_view tail = pool_.Tail(content);
  length_ += tail.size();
  body_.pieces.push_back(tail);
  Text("\r\n");
}

OutgoingRequest FormBuilder::Finish(std::string_view path,
                                    const std::optional<std::string>& token) {
  Text("--" + boundary_ + "--\r\n");
  // length_ is final only once the closing boundary is in, and it leaves out this head.
  std::string head = "PUT " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) head += "Authorization: Bearer " + *token + "\r\n";
  head += "Content-Type: multipart/form-data; boundary=" + boundary_ + "\r\n";
  head += "Content-Length: " + std::to_string(length_) + "\r\n\r\n";
  OutgoingRequest out = std::move(body_);
  // push_front leaves the deque's other strings in place, so the earlier views stay valid.
  out.texts.push_front(std::move(head));
  out.pieces.insert(out.pieces.begin(), out.texts.front());
  return out;
}

}  // namespace load
