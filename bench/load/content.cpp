/*
 * Produces test objects whose bytes follow from a serial number and a size, so a stored object can
 * be checked later without keeping a copy. Make hands out the Recipe, Head and Tail derive its
 * bytes, and Matches compares them with what was read back. Tails are slices of one random pool
 * filled at construction, so a recipe is valid only with the pool that made it.
 */
#include "content.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace load {

namespace {
std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
}  // namespace

ContentPool::ContentPool(std::size_t maxObject) : maxObject_(maxObject) {
  // Twice the largest object, so that slices start at many different offsets.
  pool_.resize(2 * maxObject);
  std::uint64_t state = std::random_device{}();
  for (std::size_t i = 0; i + 8 <= pool_.size(); i += 8) {
    state = SplitMix(state);
    std::memcpy(pool_.data() + i, &state, 8);
  }
}

// The lower bound keeps r.size - kHeadSize in Tail from wrapping below zero; the upper one keeps
// the slice within the pool.
Recipe ContentPool::Make(std::uint64_t size) {
  if (size < kHeadSize) size = kHeadSize;
  if (size > maxObject_) size = maxObject_;
  return {serial_.fetch_add(1), size};
}

std::string ContentPool::Head(const Recipe& r) const {
  char head[kHeadSize + 1];
  std::snprintf(head, sizeof head, "object %016llx %07llx\n",
                static_cast<unsigned long long>(r.serial),
                static_cast<unsigned long long>(SplitMix(r.serial) & 0xfffffff));
  return std::string(head, kHeadSize);
}

std::string_view ContentPool::Tail(const Recipe& r) const {
  const std::size_t length = r.size - kHeadSize;
  // The largest offset is the pool size less the length, so the slice always fits.
  const std::size_t offset = SplitMix(r.serial ^ 0x5bd1e995) % (pool_.size() - length + 1);
  return std::string_view(pool_).substr(offset, length);
}

bool ContentPool::Matches(const Recipe& r, std::string_view bytes,
                          std::uint64_t& firstDifference) const {
  const std::string head = Head(r);
  const std::string_view tail = Tail(r);
  const std::size_t common = std::min<std::size_t>(bytes.size(), r.size);
  for (std::size_t i = 0; i < std::min(common, kHeadSize); ++i)
    if (bytes[i] != head[i]) {
      firstDifference = i;
      return false;
    }
  if (common > kHeadSize) {
    const std::string_view got = bytes.substr(kHeadSize, common - kHeadSize);
    if (std::memcmp(got.data(), tail.data(), got.size()) != 0) {
      std::size_t i = 0;
      while (got[i] == tail[i]) ++i;
      firstDifference = kHeadSize + i;
      return false;
    }
  }
  // Equal as far as both go: an object of 100 bytes cut to 60 reports 60 and fails on its size.
  firstDifference = common;
  return bytes.size() == r.size;
}

std::uint64_t LogUniform(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) {
  // Even on a log scale: from 16 to 256 KiB, about half the sizes fall below 64 KiB.
  std::uniform_real_distribution<double> d(std::log(static_cast<double>(lo)),
                                           std::log(static_cast<double>(hi)));
  const auto v = static_cast<std::uint64_t>(std::exp(d(rng)));
  return std::clamp(v, lo, hi);
}

}  // namespace load
