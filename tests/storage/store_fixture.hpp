#pragma once
// What the storage tests share: clients of the test store that scripts/lib/s3store.sh
// starts (tests skip when it is absent), and its objects read back. Their event loops
// are core::EventLoops.

#include "core/context.hpp"
#include "core/event_loops.hpp"
#include "core/loops.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"
#include "support/stream.hpp"
#include "testlib/servers.hpp"
#include "testlib/stored_objects.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace storage_test {

namespace asio = boost::asio;

using testlib::Env;

/// Options for the test store at `endpoint` (the store itself by default), with quick
/// retries so that tests of failures stay short.
inline storage::S3ClientOptions StoreOptions(std::optional<std::string> endpoint = {}) {
  storage::S3ClientOptions o;
  auto ep = storage::ParseEndpoint(endpoint.value_or(Env("QUIZ_TEST_S3_ENDPOINT")), false);
  EXPECT_TRUE(ep.has_value());
  o.endpoint = *ep;
  o.accessKey = Env("QUIZ_TEST_S3_ACCESS_KEY");
  o.secretKey = core::Secret(Env("QUIZ_TEST_S3_SECRET_KEY"));
  o.backoffBase = std::chrono::milliseconds(10);
  o.backoffCap = std::chrono::milliseconds(50);
  return o;
}

inline std::shared_ptr<storage::S3Client> NewClient(const core::Loops& loops,
                                                    storage::S3ClientOptions options) {
  auto c = storage::NewS3Client(std::move(options), loops);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

/// A name no other test uses, for keys and quiz ids.
inline std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::string(prefix) + std::to_string(rd()) + "-" + std::to_string(counter++);
}

/// `n` bytes of a pattern that shows shifted or repeated ranges.
inline std::string Pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

/// The bytes in a file, with their first ones kept in memory, as a form part that went to
/// its temporary file arrives.
inline std::shared_ptr<const support::ReadStream> Spilled(const std::string& bytes) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fflush(f);
  auto s = support::FileStream::Open(fileno(f), 0, static_cast<std::int64_t>(bytes.size()),
                                     bytes.substr(0, support::kLeadingBytes));
  std::fclose(f);
  EXPECT_TRUE(s.has_value());
  return std::shared_ptr<const support::ReadStream>(std::move(*s));
}

using testlib::StoredObject;

/// An object of the service's bucket, read back from the test store.
inline StoredObject ReadBack(const std::string& key) {
  return testlib::GetObject(Env("QUIZ_TEST_S3_ENDPOINT"), storage::kBucket, key);
}

}  // namespace storage_test
