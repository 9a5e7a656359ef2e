#pragma once
// Reads objects back from the store with our own S3 client (signed, so it works on
// stores that refuse anonymous reads) and compares them with what was sent.

#include "content.hpp"
#include "ledger.hpp"

#include <cstdint>
#include <optional>
#include <set>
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
  /// Of the corrupt, those stored as a strict prefix of the confirmed bytes (none at
  /// all included): an attempt that ended midway left its partial body.
  std::uint64_t truncated = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::vector<std::string> problems;  // the first few, with their keys
};

VerifyReport VerifyObjects(const StoreAccess& store, const ContentPool& pool,
                           const std::vector<ExpectedObject>& objects, int concurrency);

/// How many keys the store lists under `prefix`; nothing when the listing failed (the
/// reason in `error`).
std::optional<int> CountKeys(const StoreAccess& store, const std::string& prefix,
                             std::string& error);

/// Objects the store holds under any of `prefixes` that are not in `confirmed`: stored
/// for a request that was never answered 200.
struct StrayReport {
  std::uint64_t strays = 0;
  std::uint64_t listed = 0;
  std::vector<std::string> examples;  // the first few keys
  std::string error;                  // a listing failed: the counts are incomplete
};
StrayReport FindStrays(const StoreAccess& store, const std::vector<std::string>& prefixes,
                       const std::set<std::string>& confirmed);

}  // namespace load
