/*
 * Decoding and bookkeeping are kept apart here. A Scan call takes the next column's text from
 * Next, hands it to the Decode overload picked by the field's type, and passes the outcome to
 * Check. The decoders know nothing of columns; Fail adds the position and name afterwards. The
 * first failure clears ok_, which turns later scans into no-ops, so a chain of scans needs no
 * checks in between but must end with Finish.
 */
#include "quiz_store/scan.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

namespace quiz_store {
namespace {

core::Error Malformed(std::string_view what, std::string_view text) {
  constexpr std::size_t kShown = 64;  // keep huge values out of failure texts
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return core::Error("invalid " + std::string(what) + " \"" + shown + "\"");
}

// Parses at 64 bits and then narrows, so that one parser serves all three widths. For a smallint,
// "40000" parses to 40000, exceeds 32767 and is refused as out of range. The field is written only
// on success.
template <class T>
core::Status DecodeInt(std::string_view text, T& out, std::string_view what) {
  std::int64_t wide = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wide);
  if (ec == std::errc::result_out_of_range) return Malformed(what, text).Wrap("out of range");
  // from_chars stops without an error at the first character it cannot use: "12x" gives 12 with
  // `end` at the x. Comparing `end` with the end of the text is what rejects such a tail.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Malformed(what, text);
  if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max())
    return Malformed(what, text).Wrap("out of range");
  out = static_cast<T>(wide);
  return core::Ok();
}

// The value of a hexadecimal digit, or -1 for any other character, which the uuid decoder takes as
// malformed.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` decimal digits at `pos`.
bool ReadFixed(std::string_view text, std::size_t& pos, int digits, int& out) {
  // `pos` moves only once all digits are read; `out` may hold a partial number after a failure.
  if (pos + digits > text.size()) return false;
  out = 0;
  for (int i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += digits;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

core::Status Decode(std::string_view text, std::int64_t& out) {
  return DecodeInt(text, out, "bigint");
}
core::Status Decode(std::string_view text, std::int32_t& out) {
  return DecodeInt(text, out, "integer");
}
core::Status Decode(std::string_view text, std::int16_t& out) {
  return DecodeInt(text, out, "smallint");
}

core::Status Decode(std::string_view text, bool& out) {
  if (text == "t") {
    out = true;
  } else if (text == "f") {
    out = false;
  } else {
    return Malformed("boolean", text);
  }
  return core::Ok();
}

core::Status Decode(std::string_view text, std::string& out) {
  out.assign(text);
  return core::Ok();
}

// `high` holds the first digit of a byte until its second arrives, and -1 in between: "af" becomes
// 10 << 4 | 15 = 175. After a failure `out` may be partly overwritten.
core::Status Decode(std::string_view text, Uuid& out) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits.front() == '{' && digits.back() == '}')
    digits = digits.substr(1, digits.size() - 2);
  std::size_t n = 0;
  int high = -1;
  for (char c : digits) {
    // A dash is skipped between any two whole bytes. Inside a byte it falls through to HexDigit
    // and fails.
    if (c == '-' && high < 0) continue;
    int v = HexDigit(c);
    // The size check comes before the write, so a 33rd digit fails instead of landing past the
    // array.
    if (v < 0 || n == out.size()) return Malformed("uuid", text);
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  // Catches too few digits as well as an odd one left over in `high`.
  if (n != out.size() || high >= 0) return Malformed("uuid", text);
  return core::Ok();
}

core::Status Decode(std::string_view text, Timestamp& out) {
  if (text == "infinity") {
    out = Timestamp::max();
    return core::Ok();
  }
  if (text == "-infinity") {
    out = Timestamp::min();
    return core::Ok();
  }
  // YYYY-MM-DD HH:MM:SS[.f{1,6}][(+|-)HH[:MM[:SS]]]; years past 9999 have more digits,
  // years BC carry a " BC" suffix: both lie far outside the representable range.
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first part that does not fit, and `pos` carries on from one part to the
  // next.
  if (!ReadFixed(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadFixed(text, pos, 2, month) || !Expect(text, pos, '-') || !ReadFixed(text, pos, 2, day) ||
      !Expect(text, pos, ' ') || !ReadFixed(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadFixed(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadFixed(text, pos, 2, second)) {
    // With "10000-01-01 00:00:00" the year reads as 1000 and the dash check meets a fifth digit,
    // so the value is reported as out of range, not as bad syntax.
    if (text.ends_with(" BC") ||
        (text.size() > 4 && std::isdigit(static_cast<unsigned char>(text[4]))))
      return Malformed("timestamp", text).Wrap("out of range");
    return Malformed("timestamp", text);
  }
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      micros = micros * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return Malformed("timestamp", text);
    // Scales a short fraction up to microseconds: ".5" gives 5 after one digit, then 500000. A
    // seventh digit would stay unread and fail the end-of-text check below.
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::int64_t offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!ReadFixed(text, pos, 2, oh)) return Malformed("timestamp", text);
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadFixed(text, pos, 2, om)) return Malformed("timestamp", text);
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!ReadFixed(text, pos, 2, os)) return Malformed("timestamp", text);
      }
    }
    // The sign covers minutes and seconds too: "-03:30" is -12600. Subtracting it later turns
    // local time into UTC, so 12:00:00-03:30 becomes 15:30:00.
    offsetSeconds = sign * (oh * 3600 + om * 60 + os);
  }
  if (pos != text.size()) {
    if (text.substr(pos) == " BC") return Malformed("timestamp", text).Wrap("out of range");
    return Malformed("timestamp", text);
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // ok() refuses dates such as 30 February. Hour 24 and second 60 pass and carry over in the sum
  // below: 24:00:00 is midnight of the next day.
  if (!date.ok() || hour > 24 || minute > 59 || second > 60) return Malformed("timestamp", text);
  // Seconds since the epoch fit easily; the nanoseconds of system_clock cover only the
  // years 1677 to 2262.
  std::int64_t secs = sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL +
                      minute * 60LL + second - offsetSeconds;
  using Ticks = Timestamp::duration;
  constexpr std::int64_t kPerSecond = Ticks::period::den / Ticks::period::num;
  static_assert(kPerSecond % 1000000 == 0, "sub-microsecond clock expected");
  std::int64_t ticks = 0;
  // The fraction is added even before 1970, since `secs` is then the earlier whole second:
  // 23:59:59.5 on 1969-12-31 is -1 s plus 500000 µs.
  if (__builtin_mul_overflow(secs, kPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, micros * (kPerSecond / 1000000), &ticks))
    return Malformed("timestamp", text).Wrap("out of range");
  out = Timestamp(Ticks(ticks));
  return core::Ok();
}

core::Status Decode(std::string_view text, std::vector<std::int32_t>& out) {
  std::string_view body = text;
  // A lower bound other than 1 comes as a dimension decoration: "[0:2]={1,2,3}".
  if (!body.empty() && body.front() == '[') {
    auto eq = body.find("]=");
    // A second '[' before the "]=" means more than one dimension.
    if (eq == std::string_view::npos || body.find('[', 1) < eq) return Malformed("integer[]", text);
    body.remove_prefix(eq + 2);
  }
  if (body.size() < 2 || body.front() != '{' || body.back() != '}')
    return Malformed("integer[]", text);
  body = body.substr(1, body.size() - 2);
  out.clear();
  // Must come before front() and the loop, which would read "{}" as one empty element and fail.
  if (body.empty()) return core::Ok();
  if (body.front() == '{') return Malformed("integer[]", text).Wrap("not one-dimensional");
  out.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')) + 1);
  std::size_t start = 0;
  // `<=` lets a trailing comma be noticed: in "1,2," the last start equals the size, and the empty
  // element fails to decode. After "1,2" start is one past the size and the loop ends.
  while (start <= body.size()) {
    auto comma = body.find(',', start);
    if (comma == std::string_view::npos) comma = body.size();
    std::string_view element = body.substr(start, comma - start);
    if (element == "NULL") return core::Error("NULL element in integer[]");
    std::int32_t value = 0;
    if (auto s = Decode(element, value); !s) return s.error().Wrap("integer[] element");
    out.push_back(value);
    start = comma + 1;
  }
  return core::Ok();
}

// An empty result means either NULL or no column left; Scan tells them apart by looking at ok_
// again.
std::optional<std::string_view> RowScanner::Next() {
  if (column_ >= row_.ColumnCount()) {
    FailRow(core::Error("the result has only " + std::to_string(row_.ColumnCount()) + " columns"));
    return std::nullopt;
  }
  return row_.Value(column_++);
}

RowScanner& RowScanner::Check(core::Status status) {
  if (!status) Fail(status.error());
  return *this;
}

// Next has already moved column_ on, so it is the column's number counted from 1, and column_ - 1
// is its index.
RowScanner& RowScanner::Fail(core::Error error) {
  if (!ok_) return *this;
  ok_ = false;
  error_ = core::Error(core::ErrorKind::kInvalidValue,
                       error
                           .Wrap("cannot scan column " + std::to_string(column_) + " \"" +
                                 std::string(row_.ColumnName(column_ - 1)) + "\"")
                           .Text());
  return *this;
}

// For failures that belong to no single column, so none is named.
void RowScanner::FailRow(core::Error error) {
  if (!ok_) return;
  ok_ = false;
  error_ = core::Error(core::ErrorKind::kInvalidValue, error.Wrap("cannot scan row").Text());
}

// Too few columns already failed in Next; this catches unread ones, so a row wider than the record
// is refused.
core::Status RowScanner::Finish() {
  if (ok_ && column_ != row_.ColumnCount())
    FailRow(core::Error("the result has " + std::to_string(row_.ColumnCount()) + " columns, " +
                        std::to_string(column_) + " were expected"));
  if (!ok_) return error_;
  return core::Ok();
}

}  // namespace quiz_store
