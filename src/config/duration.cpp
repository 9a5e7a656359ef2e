/*
 * Turns text such as "1m30s" into nanoseconds by summing number-and-unit pairs from left to right.
 * Each pass of the loop reads a number, looks up its unit in the table and adds the product, until
 * the text is used up. Units may repeat or come in any order, and a failure at one pair discards
 * the sum.
 */
#include "config/duration.hpp"

#include "support/quote.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace config {
namespace {

constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};
// Longer names first where one is a prefix of another ("ms" before "m").
constexpr std::array<Unit, 6> kUnits = {{{"ns", 1},
                                         {"us", 1000},
                                         {"ms", 1000000},
                                         {"s", 1000000000},
                                         {"m", 60LL * 1000000000},
                                         {"h", 3600LL * 1000000000}}};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return core::Error("invalid duration " + support::Quote(text)); };
  // A bare zero needs its own case, since the loop refuses a number without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A number: digits, and a fraction after a point.
    long double value = 0;
    bool digits = false;
    while (i < text.size() && IsDigit(text[i])) {
      value = value * 10 + (text[i++] - '0');
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && IsDigit(text[i])) {
        value += scale * (text[i++] - '0');
        scale /= 10;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: "1.s" and ".5s" pass, "." does not.
    if (!digits) return invalid();
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      // At the end of the text substr gives an empty view, which matches no unit, so "5" is
      // refused.
      if (text.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    i += unit->name.size();
    const long double nanos = value * static_cast<long double>(unit->nanos);
    if (nanos > static_cast<long double>(kMaxNanos - total))
      return core::Error("duration out of range " + support::Quote(text));
    // The cast drops what is below a nanosecond: "1.5ns" adds 1.
    total += static_cast<std::int64_t>(nanos);
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace config
