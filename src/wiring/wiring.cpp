#include "wiring/wiring.hpp"

namespace wiring {

// Placeholder until the quiz store, the object store and the controller exist: no
// controllers, nothing to close.
core::Result<Components> Wire(core::Context, const config::Config&, support::Logger&,
                              boost::asio::io_context&) {
  Components c;
  c.CloseQuizStore = [](core::Context) { return core::Ok(); };
  return c;
}

}  // namespace wiring
