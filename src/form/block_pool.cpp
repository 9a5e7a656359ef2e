#include "form/block_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace form {
namespace {

struct Mapping {
  char* data;
  std::size_t length;
};

struct Pool {
  std::mutex mu;
  std::vector<Mapping> free;
  std::size_t bytes = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: blocks may be released during exit
  return *pool;
}

std::size_t PageRounded(std::size_t size) {
  static const auto kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > std::numeric_limits<std::size_t>::max() - kPage) return 0;
  return (size + kPage - 1) / kPage * kPage;
}

char* Map(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// The smallest pooled mapping that holds `size` bytes, taken out of the pool: big blocks
// stay for big bodies.
std::optional<Mapping> TakePooled(std::size_t size) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  auto best = pool.free.end();
  for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
    if (it->length >= size && (best == pool.free.end() || it->length < best->length)) best = it;
  }
  if (best == pool.free.end()) return std::nullopt;
  const Mapping m = *best;
  pool.free.erase(best);
  pool.bytes -= m.length;
  return m;
}

// Takes blocks out of the pool, those kept longest first, until at least `bytes` were
// taken or none is left. Under the pool's lock; the caller unmaps them once it has let
// go of it.
std::vector<Mapping> TakeOldest(Pool& pool, std::size_t bytes) {
  std::size_t count = 0;
  std::size_t taken = 0;
  while (taken < bytes && count < pool.free.size()) taken += pool.free[count++].length;
  const auto end = pool.free.begin() + static_cast<std::ptrdiff_t>(count);
  std::vector<Mapping> out(pool.free.begin(), end);
  pool.free.erase(pool.free.begin(), end);
  pool.bytes -= taken;
  return out;
}

// Gives blocks taken out of the pool back to the system, outside the pool's lock (a full
// pool is hundreds of unmappings), and their budget with them once they are gone.
std::size_t Unmap(const std::vector<Mapping>& blocks) {
  std::size_t freed = 0;
  for (const Mapping& m : blocks) {
    ::munmap(m.data, m.length);
    CountPooled(-static_cast<std::ptrdiff_t>(m.length));
    freed += m.length;
  }
  return freed;
}

}  // namespace

std::unique_ptr<Block> Block::Take(std::size_t size) {
  if (size < kMinPooledBlock) {
    auto block = std::unique_ptr<Block>(new Block(nullptr, size, 0));
    if (!block->lease_.Reserve(size)) return nullptr;
    block->data_ = new (std::nothrow) char[size];
    if (!block->data_) return nullptr;
    return block;
  }
  if (auto pooled = TakePooled(size)) {
    // Its budget moves from the pool to the request: counted as pooled until the request's
    // lease holds it, so that it is never counted as neither.
    auto block = std::unique_ptr<Block>(new Block(pooled->data, size, pooled->length));
    block->lease_.Take(pooled->length);
    CountPooled(-static_cast<std::ptrdiff_t>(pooled->length));
    return block;
  }
  const std::size_t length = PageRounded(size);
  if (length == 0) return nullptr;
  auto block = std::unique_ptr<Block>(new Block(nullptr, size, length));
  if (!block->lease_.Reserve(length)) return nullptr;
  block->data_ = Map(length);
  if (!block->data_) return nullptr;
  return block;
}

bool Block::Grow(std::size_t size) {
  if (size <= size_) return true;
  if (size <= mapped_) {
    size_ = size;
    return true;
  }
  if (mapped_ == 0) return false;  // a heap block is taken at its largest
  const std::size_t length = PageRounded(size);
  if (length == 0 || !lease_.Reserve(length - mapped_)) return false;
  void* moved = ::mremap(data_, mapped_, length, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    lease_.Release(length - mapped_);
    return false;
  }
  data_ = static_cast<char*>(moved);
  size_ = size;
  mapped_ = length;
  return true;
}

Block::~Block() {
  if (!data_) return;
  if (mapped_ == 0) {
    delete[] data_;
    return;
  }
  Pool& pool = ThePool();
  std::vector<Mapping> displaced;
  bool pooled = false;
  {
    std::lock_guard lock(pool.mu);
    if (mapped_ <= kMaxPooledBytes) {
      // The blocks kept longest make room for this one: they fit the bodies of a while
      // ago, this one those of now. Otherwise a pool filled by a burst of small bodies
      // would unmap every large body's block, and the next large body fault fresh pages in.
      const std::size_t room = kMaxPooledBytes - pool.bytes;
      if (mapped_ > room) displaced = TakeOldest(pool, mapped_ - room);
      // Counted as pooled before the lease lets go of it, never as neither.
      CountPooled(static_cast<std::ptrdiff_t>(mapped_));
      pool.bytes += mapped_;
      pool.free.push_back(Mapping{data_, mapped_});
      pooled = true;  // the lease gives back the request's count
    }
  }
  Unmap(displaced);
  if (!pooled) ::munmap(data_, mapped_);
}

std::size_t FreePooledBlocks(std::size_t bytes) {
  Pool& pool = ThePool();
  std::vector<Mapping> taken;
  {
    std::lock_guard lock(pool.mu);
    taken = TakeOldest(pool, bytes);
  }
  return Unmap(taken);
}

std::size_t PooledBytes() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return pool.bytes;
}

}  // namespace form
