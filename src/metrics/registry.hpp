#pragma once
// The registry of the process's metrics: counters, up-down gauges and fixed-bucket
// histograms whose label values are all known when they are registered, and gauges
// read only when scraped. Recording never takes a lock: every family keeps one block of
// relaxed atomic cells per event loop (plus one for callers off any loop), indexed by
// the loop the caller runs on, and a scrape sums the blocks. On its own loop a block is
// touched by one thread only, so the atomics are uncontended.
//
// Families are registered at start-up, before anything records into them; the registry
// owns them and hands out references that live as long as it does.

#include "core/loops.hpp"
#include "metrics/text_writer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

/// One label and every value it may take.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

/// The series of a family: every combination of its labels' values. A series is named by
/// the position of each label's value, in label order.
class Series {
 public:
  explicit Series(std::vector<Label> labels);
  std::size_t Count() const { return count_; }
  /// The series index of the values at `positions`; positions past a label's values are
  /// clamped to its last value, so a caller's "other" can be the last one.
  std::size_t Index(std::initializer_list<std::size_t> positions) const;
  /// The label pairs of series `index`.
  LabelPairs Pairs(std::size_t index) const;

 private:
  std::vector<Label> labels_;
  std::size_t count_ = 1;
};

/// Slots × cells of relaxed atomics, each slot's row on cache lines of its own, so that
/// loops recording at once never share a line.
template <class T>
class Cells {
 public:
  Cells(std::size_t slots, std::size_t cells)
      : slots_(slots),
        stride_((cells + kPerLine - 1) / kPerLine * kPerLine),
        data_(new Line[slots * stride_ / kPerLine]) {
    for (std::size_t s = 0; s < slots_; ++s)
      for (std::size_t i = 0; i < stride_; ++i) At(s, i).store(T{}, std::memory_order_relaxed);
  }
  void Add(std::size_t slot, std::size_t cell, T n) {
    At(slot, cell).fetch_add(n, std::memory_order_relaxed);
  }
  /// The sum over the slots (wrapping for integers, so up-down gauges read back as signed).
  T Sum(std::size_t cell) const {
    T sum{};
    for (std::size_t s = 0; s < slots_; ++s) sum += At(s, cell).load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kPerLine = 64 / sizeof(std::atomic<T>);
  // Over-aligned, so that array new and delete keep each slot's row to its own lines.
  struct alignas(64) Line {
    std::atomic<T> cell[kPerLine];
  };
  std::atomic<T>& At(std::size_t slot, std::size_t cell) const {
    const std::size_t i = slot * stride_ + cell;
    return data_[i / kPerLine].cell[i % kPerLine];
  }
  std::size_t slots_;
  std::size_t stride_;  // cells per slot, rounded up to whole lines
  std::unique_ptr<Line[]> data_;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(TextWriter& out) const = 0;
};

class Counter final : public Collector {
 public:
  Counter(std::string name, std::string help, std::vector<Label> labels, std::size_t slots);
  void Add(std::size_t slot, std::size_t series, std::uint64_t n = 1) {
    cells_.Add(slot, series, n);
  }
  const Series& Labels() const { return series_; }
  std::uint64_t Value(std::size_t series) const { return cells_.Sum(series); }
  /// Leaves series still at zero out of the scrape: for label spaces too large to list
  /// whole (every route by every method by every status).
  void OmitZeroSeries() { omitZero_ = true; }
  void Collect(TextWriter& out) const override;

 private:
  std::string name_, help_;
  Series series_;
  Cells<std::uint64_t> cells_;
  bool omitZero_ = false;
};

/// A gauge moved up and down by the recorders (open connections and the like).
class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help, std::vector<Label> labels, std::size_t slots);
  void Add(std::size_t slot, std::size_t series, std::int64_t n) {
    cells_.Add(slot, series, static_cast<std::uint64_t>(n));
  }
  const Series& Labels() const { return series_; }
  std::int64_t Value(std::size_t series) const {
    return static_cast<std::int64_t>(cells_.Sum(series));
  }
  void Collect(TextWriter& out) const override;

 private:
  std::string name_, help_;
  Series series_;
  Cells<std::uint64_t> cells_;
};

/// One unit of a gauge held while something is under way (a request, a call to a
/// dependency): added when made, taken back when destroyed, in the slot it was added to.
/// Whatever loop the holder ends on, each slot goes up before it goes down, so a scrape
/// that sums the slots one after the other never reads less than the holds that have not
/// ended yet (nor a negative count).
class GaugeHold {
 public:
  GaugeHold() = default;
  GaugeHold(Gauge& gauge, std::size_t slot, std::size_t series = 0)
      : gauge_(&gauge), slot_(slot), series_(series) {
    gauge_->Add(slot_, series_, 1);
  }
  GaugeHold(GaugeHold&& other) noexcept
      : gauge_(std::exchange(other.gauge_, nullptr)), slot_(other.slot_), series_(other.series_) {}
  GaugeHold& operator=(GaugeHold&& other) noexcept {
    if (this != &other) {
      Release();
      gauge_ = std::exchange(other.gauge_, nullptr);
      slot_ = other.slot_;
      series_ = other.series_;
    }
    return *this;
  }
  ~GaugeHold() { Release(); }

 private:
  void Release() {
    if (gauge_ != nullptr) gauge_->Add(slot_, series_, -1);
    gauge_ = nullptr;
  }

  Gauge* gauge_ = nullptr;
  std::size_t slot_ = 0;
  std::size_t series_ = 0;
};

class Histogram final : public Collector {
 public:
  /// `bounds`: the buckets' upper bounds, ascending; a +Inf bucket follows them.
  Histogram(std::string name, std::string help, std::vector<Label> labels,
            std::vector<double> bounds, std::size_t slots);
  void Observe(std::size_t slot, std::size_t series, double value);
  const Series& Labels() const { return series_; }
  /// Leaves series that observed nothing out of the scrape (as Counter's).
  void OmitEmptySeries() { omitEmpty_ = true; }
  void Collect(TextWriter& out) const override;

 private:
  std::string name_, help_;
  Series series_;
  bool omitEmpty_ = false;
  std::vector<double> bounds_;
  Cells<std::uint64_t> counts_;  // per series: one cell per bucket, +Inf last; not cumulative
  Cells<double> sums_;
};

/// Buckets for request durations in seconds, from 5 ms to five minutes: past the minute
/// of one answer from a dependency, so that waits over several attempts show where they end.
std::vector<double> DurationBuckets();

class Registry {
 public:
  /// One slot per loop of `loops` and one more for callers on none of them.
  explicit Registry(core::Loops loops);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The slot of loop `loop` of the registry's loops; any other index names the slot of
  /// callers on no loop.
  std::size_t Slot(std::size_t loop) const { return loop < loops_.Size() ? loop : OffLoopSlot(); }
  /// The slot of the calling thread's loop.
  std::size_t SlotHere() const { return loops_.Here(); }
  /// The slot of callers on no loop.
  std::size_t OffLoopSlot() const { return loops_.Size(); }

  Counter& AddCounter(std::string name, std::string help, std::vector<Label> labels = {});
  Gauge& AddGauge(std::string name, std::string help, std::vector<Label> labels = {});
  Histogram& AddHistogram(std::string name, std::string help, std::vector<Label> labels,
                          std::vector<double> bounds);
  /// A family written by `collect` itself at each scrape (values read from elsewhere).
  void AddCollector(std::function<void(TextWriter&)> collect);

  /// Every family in registration order, in the text exposition format.
  std::string Exposition() const;

 private:
  template <class T, class... Args>
  T& Add(Args&&... args);

  core::Loops loops_;
  mutable std::mutex mu_;  // registration and scrapes only
  std::vector<std::unique_ptr<Collector>> collectors_;
};

}  // namespace metrics
