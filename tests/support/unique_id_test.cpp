#include "support/unique_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

void ExpectWellFormed(const std::string& id) {
  ASSERT_EQ(id.size(), support::kUniqueIdLength) << id;
  for (char c : id) EXPECT_NE(support::kUniqueIdAlphabet.find(c), std::string_view::npos) << id;
  EXPECT_TRUE(id.back() == '0' || id.back() == 'g') << id;
}

TEST(UniqueId, EncodesAsLowerCaseExtendedHexBase32) {
  struct Case {
    support::UniqueIdBytes bytes;
    const char* want;
  };
  const Case cases[] = {
      {{}, "00000000000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "vvvvvvvvvvvvvvvvvvvg"},
      {{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9},
       "9m4e2mr0ui3e8a215n4g"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "041061050o3gg28a1c60"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::EncodeUniqueId(c.bytes), c.want);
}

TEST(UniqueId, BurstFromSeveralThreadsIsDistinctAndWellFormed) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12500;  // 100000 in all
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(support::NewUniqueId());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> seen;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ExpectWellFormed(id);
      EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
}

TEST(UniqueId, TextOrderFollowsCreationSecond) {
  // Later seconds sort later whatever the counter does in between, including across the
  // top bit of the time and the counter's wrap.
  const std::uint32_t seconds[] = {0,          1,          59,         1700000000,
                                   1700000001, 0x7fffffff, 0x80000000, 0xfffffffe};
  std::vector<std::string> ids;
  for (std::uint32_t s : seconds) {
    std::string id = support::NewUniqueIdAt(s);
    ExpectWellFormed(id);
    ids.push_back(id);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // The same second: host and process bytes are fixed, so ids share their first 12 chars
  // (60 bits: time, host and 4 of the 16 process bits) and differ after.
  const std::string a = support::NewUniqueIdAt(1700000000);
  const std::string b = support::NewUniqueIdAt(1700000000);
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a, b);
}

}  // namespace
