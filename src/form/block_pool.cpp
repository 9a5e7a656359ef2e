#include "form/block_pool.hpp"

#include <mutex>
#include <vector>

namespace form {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free;
  std::size_t bytes = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: blocks may be released during exit
  return *pool;
}

void GiveBack(std::string* block) {
  std::unique_ptr<std::string> owned(block);
  const std::size_t bytes = owned->capacity();
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (bytes > kMaxPooledBytes - pool.bytes) return;
  pool.bytes += bytes;
  pool.free.push_back(std::move(owned));
}

}  // namespace

std::shared_ptr<std::string> TakeBlock(std::size_t size) {
  if (size < kMinPooledBlock) return std::make_shared<std::string>(size, '\0');
  std::unique_ptr<std::string> block;
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    // The smallest pooled block that holds `size`: big blocks stay for big bodies.
    auto best = pool.free.end();
    for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
      if ((*it)->capacity() >= size &&
          (best == pool.free.end() || (*it)->capacity() < (*best)->capacity()))
        best = it;
    }
    if (best != pool.free.end()) {
      block = std::move(*best);
      pool.free.erase(best);
      pool.bytes -= block->capacity();
    }
  }
  if (!block) block = std::make_unique<std::string>();
  block->resize(size);  // within the capacity of a recycled block: no new pages
  return std::shared_ptr<std::string>(block.release(), GiveBack);
}

std::size_t PooledBytes() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return pool.bytes;
}

}  // namespace form
