#pragma once
// What the harnesses share: a check that stops the run with the broken property spelt
// out (libFuzzer then keeps the input as a crash file), a reader that takes the
// steering bytes from the front of an input, and the places where an input is cut into
// the pieces a reader would get.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, what)                                                                    \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  /// The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  /// Up to `n` bytes.
  std::string_view Take(std::size_t n) {
    const auto piece = rest_.substr(0, n);
    rest_.remove_prefix(piece.size());
    return piece;
  }
  /// The bytes up to the next `separator` (dropped), or all the rest.
  std::string_view Until(char separator) {
    const auto at = rest_.find(separator);
    const auto piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }
  std::string_view Rest() {
    const auto all = rest_;
    rest_ = {};
    return all;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

/// Up to 15 ascending offsets inside (0, size), at most `stride` apart, chosen by `steer`.
inline std::vector<std::size_t> Cuts(Input& steer, std::size_t size, std::size_t stride) {
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (int n = steer.Byte() % 16; n > 0 && at < size; --n) {
    at += 1 + steer.Byte() % stride;
    if (at < size) cuts.push_back(at);
  }
  return cuts;
}

/// A cut before every byte but the first.
inline std::vector<std::size_t> EveryByte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

}  // namespace fuzz
