#pragma once
// Reads objects back from the store with our own S3 client (signed, so it works on
// stores that refuse anonymous reads) and compares them with what was sent.

#include "content.hpp"
#include "ledger.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace load {

struct StoreAccess {
  std::string endpoint;  // host:port
  std::string accessKey;
  std::string secretKey;
  std::string bucket;
};

struct VerifyReport {
  std::uint64_t verified = 0;  // exactly the confirmed bytes
  std::uint64_t replaced = 0;  // the bytes of a later request whose answer was no 200
  std::uint64_t lost = 0;      // not readable
  std::uint64_t corrupt = 0;   // other bytes than any request sent for the key
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::vector<std::string> problems;  // the first few, with their keys
};

VerifyReport VerifyObjects(const StoreAccess& store, const ContentPool& pool,
                           const std::vector<ExpectedObject>& objects, int concurrency);

/// How many keys the store lists under `prefix` (at most 1000); nothing when the
/// listing failed (the reason in `error`).
std::optional<int> CountKeys(const StoreAccess& store, const std::string& prefix,
                             std::string& error);

}  // namespace load
