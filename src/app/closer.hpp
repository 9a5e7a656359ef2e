#pragma once
// The resources released at shutdown, closed in reverse order of registration.

#include "core/context.hpp"
#include "core/error.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace app {

class Closer {
 public:
  virtual ~Closer() = default;
  /// Releases the resource; `ctx` carries the shutdown deadline, which the closer must
  /// honour itself.
  virtual core::Status Close(core::Context ctx) = 0;
};

/// A function that is a Closer.
class CloserFunc final : public Closer {
 public:
  using Fn = std::function<core::Status(core::Context)>;
  explicit CloserFunc(Fn fn) : fn_(std::move(fn)) {}
  core::Status Close(core::Context ctx) override { return fn_ ? fn_(std::move(ctx)) : core::Ok(); }

 private:
  Fn fn_;
};

/// Used by the runner's thread only, so it has no lock.
class CloserGroup {
 public:
  void Add(std::shared_ptr<Closer> closer) { closers_.push_back(std::move(closer)); }
  void Add(CloserFunc::Fn fn) { Add(std::make_shared<CloserFunc>(std::move(fn))); }

  /// Closes from the last registered to the first. Every closer is called; the first
  /// failure met (that of the latest-registered closer that failed) is returned.
  core::Status Call(core::Context ctx);

 private:
  std::vector<std::shared_ptr<Closer>> closers_;
};

inline CloserGroup NewCloserGroup() {
  return CloserGroup();
}

}  // namespace app
