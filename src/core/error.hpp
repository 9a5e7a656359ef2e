#pragma once
// The failure vocabulary shared by every module: a failure is a value with a kind
// that callers can branch on and a text that reaches logs and HTTP answers. The status
// an answer carries is the HTTP layer's to choose.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace core {

enum class ErrorKind {
  kFailure,           ///< Any failure without a more specific kind.
  kCanceled,          ///< The governing context was cancelled.
  kDeadlineExceeded,  ///< The governing context's deadline passed.
  kNoRows,            ///< A single-row query found no row.
  kClosed,            ///< The resource was closed before the call.
  kInvalidValue,      ///< A value could not be sent or read as its type: asking again
                      ///< gives the same failure.
  kExhausted,         ///< The process or the system ran out of descriptors: asking again
                      ///< later may succeed.
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }
  static Error DeadlineExceeded() {
    return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  }

  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& Text() const { return text_; }

  /// The same failure with `prefix` in front of its text ("prefix: text"); the kind stays,
  /// so a wrapped cancellation is still recognised as one.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.text_ = std::string(prefix) + ": " + text_;
    return e;
  }

 private:
  ErrorKind kind_ = ErrorKind::kFailure;
  std::string text_;
};

/// Called by boost::system::result when value() is taken from a failure.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

/// The success value of a Status.
inline Status Ok() {
  return {};
}

}  // namespace core
