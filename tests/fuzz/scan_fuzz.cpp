// The conversions of PostgreSQL's text output on any text. An accepted value, written
// back in the server's own output form, must read back as the same value; the integer
// widths agree with one another; the server's output form of a value is always accepted.

#include "fuzz_check.hpp"
#include "quiz_store/scan.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

namespace {

// Takes the 64-bit reading as the reference: a narrower type must accept the text exactly when the
// wide one did and the value is in its range. "40000" must pass as int32_t and be refused as
// int16_t; text refused at 64 bits must be refused here too.
template <class Int>
void CheckInteger(std::string_view text, bool wideOk, std::int64_t wide) {
  Int v{};
  const bool ok = quiz_store::Decode(text, v).has_value();
  const bool fits =
      wideOk && wide >= std::numeric_limits<Int>::min() && wide <= std::numeric_limits<Int>::max();
  FUZZ_CHECK(ok == fits, "the integer widths disagree");
  if (ok) FUZZ_CHECK(v == wide, "the integer widths read different values");
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of the counted year. For 1970-01-01,
  // z becomes 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1,
  // year 1970.
  z += 719468;
  // Division truncates toward zero, so negative z is lowered first to round down: -1 gives era -1
  // and keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next civil year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

void CheckTimestamp(std::string_view text) {
  quiz_store::Timestamp t;
  if (!quiz_store::Decode(text, t)) return;
  if (t == quiz_store::Timestamp::max() || t == quiz_store::Timestamp::min()) return;
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Goes on only if whole microseconds hold the value exactly; otherwise the equality check at the
  // end could fail through rounding alone.
  if (duration_cast<quiz_store::Timestamp::duration>(microseconds(us)) != t.time_since_epoch())
    return;
  std::int64_t days = us / 86'400'000'000LL, rest = us % 86'400'000'000LL;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 microsecond becomes day -1
  // with 86399999999 left, printed as 23:59:59.999999.
  if (rest < 0) rest += 86'400'000'000LL, --days;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 1 || y > 9999) return;
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%06lld+00",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3'600'000'000LL),
                static_cast<long long>(rest / 60'000'000 % 60),
                static_cast<long long>(rest / 1'000'000 % 60),
                static_cast<long long>(rest % 1'000'000));
  quiz_store::Timestamp again;
  FUZZ_CHECK(quiz_store::Decode(out, again).has_value(), "a timestamp's output form is refused");
  FUZZ_CHECK(again == t, "a timestamp reads back as another point in time");
}

void CheckUuid(std::string_view text) {
  quiz_store::Uuid u;
  if (!quiz_store::Decode(text, u)) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  quiz_store::Uuid again;
  FUZZ_CHECK(quiz_store::Decode(out, again).has_value() && again == u, "a uuid does not read back");
}

void CheckArray(std::string_view text) {
  std::vector<std::int32_t> values;
  if (!quiz_store::Decode(text, values)) return;
  std::string out = "{";
  // No comma precedes the first element, and an empty array comes out as "{}".
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  out += "}";
  std::vector<std::int32_t> again;
  FUZZ_CHECK(quiz_store::Decode(out, again).has_value() && again == values,
             "an array does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t wide = 0;
  const bool wideOk = quiz_store::Decode(text, wide).has_value();
  if (wideOk) {
    std::int64_t again = 0;
    FUZZ_CHECK(quiz_store::Decode(std::to_string(wide), again).has_value() && again == wide,
               "an integer's output form does not read back");
  }
  CheckInteger<std::int32_t>(text, wideOk, wide);
  CheckInteger<std::int16_t>(text, wideOk, wide);

  bool b = false;
  if (quiz_store::Decode(text, b)) {
    // Starts as the opposite value, so a Decode that reports success without writing its result is
    // caught.
    bool again = !b;
    FUZZ_CHECK(quiz_store::Decode(b ? "t" : "f", again).has_value() && again == b,
               "a boolean does not read back");
  }
  std::string s;
  // Text has no invalid form here: any bytes, even none, must be accepted and come back unchanged.
  FUZZ_CHECK(quiz_store::Decode(text, s).has_value() && s == text, "text was changed");
  CheckTimestamp(text);
  CheckUuid(text);
  CheckArray(text);
  return 0;
}
