/*
 * Builds exposition text by appending to one string that Take finally moves out. A caller writes a
 * family's header first and then its samples; Sample and Histogram both go through Head for the
 * name and labels, and through FormatValue for doubles. Nothing here checks that order or the
 * validity of names.
 */
#include "metrics/text_writer.hpp"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// Help text: backslash and line feed escaped. Label values: the quotation mark as well.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // Working byte by byte is fine for UTF-8, since bytes of multi-byte characters never equal these
  // ASCII ones.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

}  // namespace

std::string FormatValue(double value) {
  // NaN and infinities are spelled out first because to_chars would write them as "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers (counts, bytes) read better without an exponent; below 2^53 they are
  // exact as integers.
  if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
    return std::to_string(static_cast<std::int64_t>(value));
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back exactly, such as 0.25
  // for 0.25.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void TextWriter::Family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += TypeName(type);
  out_ += '\n';
}

void TextWriter::Head(std::string_view name, const LabelPairs& labels, std::string_view extraName,
                      std::string_view extraValue) {
  out_ += name;
  // A sample without labels has no braces, just the name and a space.
  if (labels.empty() && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  const auto label = [&](std::string_view n, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += n;
    out_ += "=\"";
    AppendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [n, v] : labels) label(n, v);
  // The extra label goes after the family's own, through the same lambda, so its comma and
  // escaping follow the same rules.
  if (!extraName.empty()) label(extraName, extraValue);
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, const LabelPairs& labels, double value) {
  Head(name, labels);
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const LabelPairs& labels, std::uint64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Histogram(std::string_view name, const LabelPairs& labels,
                           std::span<const double> bounds, std::span<const std::uint64_t> counts,
                           double sum) {
  const std::string base(name);
  const std::string bucket = base + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Buckets arrive separate and leave cumulative: counts 2, 1, 3 are written as 2, 3, 6. There
    // must be one more count than bounds, so that the last line is +Inf.
    cumulative += counts[i];
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    Head(bucket, labels, "le", le);
    out_ += std::to_string(cumulative);
    out_ += '\n';
  }
  Sample(base + "_sum", labels, sum);
  // The running total now equals the +Inf bucket, so the two lines agree within a scrape.
  Sample(base + "_count", labels, cumulative);
}

}  // namespace metrics
