/*
 * Turns label positions into flat cell indexes, adds recordings into per-slot cells, and writes
 * the summed cells out as text at a scrape. Registry::Add builds a family, sizing its cells from
 * its label combinations and the loop count; recorders then pass a slot and a series index.
 * Exposition walks the collectors under the mutex and lets each append to one TextWriter.
 * Recording does not take that mutex, so values may move while a scrape sums them.
 */
#include "metrics/registry.hpp"

#include <algorithm>

namespace metrics {
namespace {

class FunctionCollector final : public Collector {
 public:
  explicit FunctionCollector(std::function<void(TextWriter&)> fn) : fn_(std::move(fn)) {}
  void Collect(TextWriter& out) const override { fn_(out); }

 private:
  std::function<void(TextWriter&)> fn_;
};

}  // namespace

Series::Series(std::vector<Label> labels) : labels_(std::move(labels)) {
  // A label without values counts as one, so the product never becomes zero. Labels of 4 and 2
  // values give 8 series; no labels give 1.
  for (const auto& l : labels_) count_ *= std::max<std::size_t>(l.values.size(), 1);
}

std::size_t Series::Index(std::initializer_list<std::size_t> positions) const {
  std::size_t index = 0;
  auto pos = positions.begin();
  for (const auto& l : labels_) {
    const std::size_t n = std::max<std::size_t>(l.values.size(), 1);
    // Positions left out count as 0 and surplus ones are ignored.
    const std::size_t p = pos == positions.end() ? 0 : std::min(*pos++, n - 1);
    // The last label varies fastest: with 4 and 2 values, positions {2, 1} give 2 * 2 + 1 = 5.
    index = index * n + p;
  }
  return index;
}

LabelPairs Series::Pairs(std::size_t index) const {
  LabelPairs pairs(labels_.size());
  // Undoes Index from the last label back: for 4 and 2 values, 5 % 2 gives position 1, then 5 / 2
  // leaves 2 for the first label. The pairs are views into labels_, so they must not outlive this
  // Series.
  for (std::size_t i = labels_.size(); i-- > 0;) {
    const auto& l = labels_[i];
    const std::size_t n = std::max<std::size_t>(l.values.size(), 1);
    pairs[i] = {l.name, l.values.empty() ? std::string_view() : l.values[index % n]};
    index /= n;
  }
  return pairs;
}

Counter::Counter(std::string name, std::string help, std::vector<Label> labels, std::size_t slots)
    : name_(std::move(name)),
      help_(std::move(help)),
      series_(std::move(labels)),
      cells_(slots, series_.Count()) {}

void Counter::Collect(TextWriter& out) const {
  out.Family(name_, help_, Type::kCounter);
  for (std::size_t i = 0; i < series_.Count(); ++i) {
    // Read once, so the zero test and the written sample agree even while recorders add.
    const std::uint64_t v = Value(i);
    if (v != 0 || !omitZero_) out.Sample(name_, series_.Pairs(i), v);
  }
}

Gauge::Gauge(std::string name, std::string help, std::vector<Label> labels, std::size_t slots)
    : name_(std::move(name)),
      help_(std::move(help)),
      series_(std::move(labels)),
      cells_(slots, series_.Count()) {}

void Gauge::Collect(TextWriter& out) const {
  out.Family(name_, help_, Type::kGauge);
  // The cast to double selects an overload: a signed 64-bit value would be ambiguous between the
  // double and unsigned forms of Sample.
  for (std::size_t i = 0; i < series_.Count(); ++i)
    out.Sample(name_, series_.Pairs(i), static_cast<double>(Value(i)));
}

// The cell counts are computed from series_ and bounds_, not from the moved-from parameters, so
// both members must stay declared before counts_ and sums_.
Histogram::Histogram(std::string name, std::string help, std::vector<Label> labels,
                     std::vector<double> bounds, std::size_t slots)
    : name_(std::move(name)),
      help_(std::move(help)),
      series_(std::move(labels)),
      bounds_(std::move(bounds)),
      counts_(slots, series_.Count() * (bounds_.size() + 1)),
      sums_(slots, series_.Count()) {}

void Histogram::Observe(std::size_t slot, std::size_t series, double value) {
  // Finds the first bound not below the value, so bounds are inclusive: with 0.005 and 0.01, a
  // value of 0.01 lands in bucket 1. A value above the last bound gets index bounds_.size(), the
  // +Inf cell.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counts_.Add(slot, series * (bounds_.size() + 1) + bucket, 1);
  sums_.Add(slot, series, value);
}

void Histogram::Collect(TextWriter& out) const {
  out.Family(name_, help_, Type::kHistogram);
  const std::size_t width = bounds_.size() + 1;
  std::vector<std::uint64_t> counts(width);
  for (std::size_t i = 0; i < series_.Count(); ++i) {
    std::uint64_t observed = 0;
    // Keeps each bucket's sum while totalling, so the emptiness test and the written buckets come
    // from the same reads.
    for (std::size_t b = 0; b < width; ++b) observed += counts[b] = counts_.Sum(i * width + b);
    if (observed == 0 && omitEmpty_) continue;
    out.Histogram(name_, series_.Pairs(i), bounds_, counts, sums_.Sum(i));
  }
}

std::vector<double> DurationBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
}

Registry::Registry(core::Loops loops) : loops_(std::move(loops)) {}

template <class T, class... Args>
T& Registry::Add(Args&&... args) {
  // The slot count is passed last, so a family's constructor must take it as its final parameter.
  auto family = std::make_unique<T>(std::forward<Args>(args)..., loops_.Size() + 1);
  T& ref = *family;
  std::lock_guard lock(mu_);
  // The vector holds pointers, so ref stays valid when later registrations make it grow.
  collectors_.push_back(std::move(family));
  return ref;
}

Counter& Registry::AddCounter(std::string name, std::string help, std::vector<Label> labels) {
  return Add<Counter>(std::move(name), std::move(help), std::move(labels));
}

Gauge& Registry::AddGauge(std::string name, std::string help, std::vector<Label> labels) {
  return Add<Gauge>(std::move(name), std::move(help), std::move(labels));
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<Label> labels,
                                  std::vector<double> bounds) {
  return Add<Histogram>(std::move(name), std::move(help), std::move(labels), std::move(bounds));
}

void Registry::AddCollector(std::function<void(TextWriter&)> collect) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::make_unique<FunctionCollector>(std::move(collect)));
}

std::string Registry::Exposition() const {
  TextWriter out;
  std::lock_guard lock(mu_);
  // The lock is held throughout and is not recursive, so a collect function must not register
  // families or ask for the exposition itself.
  for (const auto& c : collectors_) c->Collect(out);
  return out.Take();
}

}  // namespace metrics
