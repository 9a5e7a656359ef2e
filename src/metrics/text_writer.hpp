#pragma once
// The Prometheus text exposition format (version 0.0.4): a "# HELP" and a "# TYPE" line
// per family, then one line per sample. Label values and help texts are escaped here;
// names are the caller's, fixed at registration.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };

using LabelPairs = std::vector<std::pair<std::string_view, std::string_view>>;

class TextWriter {
 public:
  void Family(std::string_view name, std::string_view help, Type type);
  /// One sample line: `name{labels} value`. Integers are written without a fraction;
  /// other values as the shortest text that reads back exactly, or +Inf, -Inf, NaN.
  void Sample(std::string_view name, const LabelPairs& labels, double value);
  void Sample(std::string_view name, const LabelPairs& labels, std::uint64_t value);
  /// The samples of one histogram series: `counts[i]` observations fell in bucket i
  /// (upper bound `bounds[i]`, the last count being the +Inf bucket), written as
  /// cumulative name_bucket lines with "le", then name_sum and name_count.
  void Histogram(std::string_view name, const LabelPairs& labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(std::string_view name, const LabelPairs& labels, std::string_view extraName = {},
            std::string_view extraValue = {});
  std::string out_;
};

/// A sample value as the format writes it.
std::string FormatValue(double value);

}  // namespace metrics
