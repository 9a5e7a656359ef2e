#include "support/unique_id.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>

namespace support {
namespace {

// Fills `out` from the kernel's cryptographic source; false when it cannot.
bool SystemRandom(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // A signal may interrupt the call before any byte arrives; that is retried, while a short
      // read just advances `p` and loops.
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t RandomUint32() {
  std::uint32_t v = 0;
  if (!SystemRandom(&v, sizeof v)) v = std::random_device{}();
  return v;
}

std::string HostIdentity() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in && std::getline(in, id) && !id.empty()) return id;
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return {};
}

// 64-bit FNV-1a: a stable spread of the host identity over the three bytes we keep.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct ProcessPart {
  std::array<std::uint8_t, 3> host;
  std::array<std::uint8_t, 2> pid;
};

ProcessPart MakeProcessPart() {
  ProcessPart p{};
  const std::string identity = HostIdentity();
  // With no identity the host bytes are random, so they differ from one process start to the next.
  const std::uint64_t h = identity.empty() ? RandomUint32() : Fnv1a(identity);
  p.host = {static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h)};
  // Only the low 16 bits are kept: pid 70000 becomes 4464, stored as 0x11, 0x70.
  const auto pid = static_cast<std::uint16_t>(::getpid());
  p.pid = {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid)};
  return p;
}

const ProcessPart& Process() {
  static const ProcessPart kPart = MakeProcessPart();
  return kPart;
}

// Every id made on any thread writes the counter, so its cache line goes from core to
// core. It has that line to itself: the guards of these statics, which every call reads,
// would otherwise be on it, and each read would fetch the line before the write takes it.
struct alignas(64) SharedCounter {
  std::atomic<std::uint32_t> value;
};

std::atomic<std::uint32_t>& Counter() {
  static SharedCounter counter{RandomUint32() & 0xFFFFFF};
  return counter.value;
}

using UniqueIdText = std::array<char, kUniqueIdLength>;

UniqueIdText EncodeUniqueIdText(const UniqueIdBytes& bytes) {
  UniqueIdText out{};
  std::size_t at = 0;
  std::uint32_t acc = 0;  // pending bits, right-aligned
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[at++] = kUniqueIdAlphabet[(acc >> bits) & 0x1F];
    }
  }
  if (bits > 0) out[at++] = kUniqueIdAlphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

UniqueIdBytes NewUniqueIdBytesAt(std::uint32_t unixSeconds) {
  const std::uint32_t count = (Counter().fetch_add(1, std::memory_order_relaxed) + 1) & 0xFFFFFF;
  const ProcessPart& p = Process();
  return {
      static_cast<std::uint8_t>(unixSeconds >> 24),
      static_cast<std::uint8_t>(unixSeconds >> 16),
      static_cast<std::uint8_t>(unixSeconds >> 8),
      static_cast<std::uint8_t>(unixSeconds),
      p.host[0],
      p.host[1],
      p.host[2],
      p.pid[0],
      p.pid[1],
      static_cast<std::uint8_t>(count >> 16),
      static_cast<std::uint8_t>(count >> 8),
      static_cast<std::uint8_t>(count),
  };
}

std::uint32_t UnixSecondsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

std::string EncodeUniqueId(const UniqueIdBytes& bytes) {
  const auto text = EncodeUniqueIdText(bytes);
  return std::string(text.data(), text.size());
}

std::string NewUniqueIdAt(std::uint32_t unixSeconds) {
  return EncodeUniqueId(NewUniqueIdBytesAt(unixSeconds));
}

std::string NewUniqueId() {
  return NewUniqueIdAt(UnixSecondsNow());
}

void AssignNewUniqueId(std::string& out) {
  const auto text = EncodeUniqueIdText(NewUniqueIdBytesAt(UnixSecondsNow()));
  out.assign(text.data(), text.size());
}

}  // namespace support
