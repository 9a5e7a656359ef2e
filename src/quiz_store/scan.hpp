#pragma once
// Reading a result row's values, in PostgreSQL's text output form, into typed fields.
// Every conversion is exact: a value outside its field's range, a malformed value or a
// NULL where none is allowed is a failure naming the column, never a silent change.

#include "core/error.hpp"
#include "quiz_store/dbtx.hpp"
#include "quiz_store/quiz_row.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiz_store {

// Decoders of single values; the failure text says what was wrong with the value.
core::Status Decode(std::string_view text, std::int64_t& out);
core::Status Decode(std::string_view text, std::int32_t& out);
core::Status Decode(std::string_view text, std::int16_t& out);
core::Status Decode(std::string_view text, bool& out);
core::Status Decode(std::string_view text, std::string& out);
/// Accepts the hexadecimal digits in either case, with or without the dashes of the
/// 8-4-4-4-12 form and enclosing braces, as the server itself does.
core::Status Decode(std::string_view text, Uuid& out);
/// ISO form ("2024-05-01 12:30:00.123456", with a "+02" / "-03:30" offset for
/// timestamptz); a value without an offset is taken as UTC. "infinity" and
/// "-infinity" read as the largest and smallest points in time.
core::Status Decode(std::string_view text, Timestamp& out);
/// A one-dimensional array ("{1,2,3}", optionally "[lo:hi]=" in front); a NULL
/// element is a failure.
core::Status Decode(std::string_view text, std::vector<std::int32_t>& out);

/// Scans a row's columns in order; the first failure sticks and is returned by Finish.
class RowScanner {
 public:
  explicit RowScanner(const Row& row) : row_(row) {}

  /// A column that may not be NULL.
  template <class T>
  RowScanner& Scan(T& out) {
    if (!ok_) return *this;
    auto value = Next();
    if (!ok_) return *this;
    if (!value) return Fail(core::Error("NULL is not allowed"));
    return Check(Decode(*value, out));
  }

  /// A nullable column.
  template <class T>
  RowScanner& Scan(std::optional<T>& out) {
    if (!ok_) return *this;
    auto value = Next();
    if (!ok_) return *this;
    if (!value) {
      out.reset();
      return *this;
    }
    return Check(Decode(*value, out.emplace()));
  }

  /// Succeeds when every column was scanned and none failed.
  core::Status Finish();

 private:
  std::optional<std::string_view> Next();
  RowScanner& Check(core::Status status);
  RowScanner& Fail(core::Error error);  // names the column just read
  void FailRow(core::Error error);

  const Row& row_;
  int column_ = 0;
  bool ok_ = true;
  core::Error error_;
};

}  // namespace quiz_store
