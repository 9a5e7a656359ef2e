#pragma once
// The loop the calling thread runs, as core::EventLoops records it for each of its
// threads; every other thread runs none. Only EventLoops sets it.

#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace core {

struct ThisThreadLoop {
  const boost::asio::io_context* io = nullptr;
  std::size_t index = 0;  // the loop's index among those of its owner

  static ThisThreadLoop& Get() {
    thread_local ThisThreadLoop here;
    return here;
  }
};

}  // namespace core
