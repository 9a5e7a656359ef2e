// The S3 client and the asset writer against the real test store (s3rver): what is
// stored under which key, with which bytes and content type, and what fails how.

#include "storage/s3.hpp"
#include "store_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

using namespace storage_test;
using storage::kBucket;

std::shared_ptr<const support::ReadStream> Memory(std::string bytes) {
  return std::make_shared<support::MemoryStream>(std::move(bytes));
}

// The same bytes behind a file descriptor, as large form parts arrive.
std::shared_ptr<const support::ReadStream> File(const std::string& bytes) {
  char path[] = "/tmp/storage-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto s = support::FileStream::Open(fd, 0, static_cast<std::int64_t>(bytes.size()));
  close(fd);
  EXPECT_TRUE(s.has_value());
  return std::shared_ptr<const support::ReadStream>(std::move(*s));
}

struct SizeCase {
  const char* name;
  std::size_t size;
  bool fromFile;
};

class StoreSizes : public ::testing::TestWithParam<SizeCase> {};

// Every size goes through the one-PUT path (up to 16 MiB) or the multipart path
// (beyond), from memory and from a file, and comes back byte for byte.
TEST_P(StoreSizes, StoresExactlyTheDeclaredBytes) {
  SKIP_WITHOUT_STORE();
  IoThreads io;
  auto client = NewClient(io.io(), StoreOptions());
  ASSERT_TRUE(client);
  const SizeCase c = GetParam();
  const std::string bytes = Pattern(c.size, static_cast<unsigned>(c.size));
  const std::string key = UniqueName("sizes/") + "/" + c.name;
  auto stream = c.fromFile ? File(bytes) : Memory(bytes);
  auto st = io.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key, stream,
                                     static_cast<std::int64_t>(c.size)));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const StoredObject got = GetObject(io, *client, std::string(kBucket), key);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body.size(), bytes.size());
  EXPECT_TRUE(got.body == bytes);
  EXPECT_EQ(got.contentType, "application/octet-stream");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StoreSizes,
    ::testing::Values(SizeCase{"empty", 0, false}, SizeCase{"one", 1, false},
                      SizeCase{"chunk_less_one", 65535, true}, SizeCase{"chunk", 65536, false},
                      SizeCase{"chunk_plus_one", 65537, true},
                      SizeCase{"largest_single_put", 16777216, true},
                      SizeCase{"two_parts_from_memory", 16777217, false},
                      SizeCase{"three_parts_from_file", 2 * 16777216 + 4096, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
