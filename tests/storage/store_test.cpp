// The S3 client and the asset writer against the real test store (s3rver): what is
// stored under which key, with which bytes and content type, and what fails how.

#include "storage/asset_writer.hpp"
#include "storage/outgoing_body.hpp"
#include "store_fixture.hpp"
#include "testlib/faulty_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace storage_test;
using storage::kBucket;

std::shared_ptr<const support::ReadStream> Memory(std::string bytes) {
  return std::make_shared<support::MemoryStream>(std::move(bytes));
}

// The same bytes behind a file descriptor, as large form parts arrive.
std::shared_ptr<const support::ReadStream> File(const std::string& bytes) {
  // A writable array, because mkstemp replaces the six X characters in place.
  char path[] = "/tmp/storage-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Once unlinked, the file lives only as long as a descriptor to it is open, so nothing stays in
  // /tmp even if the test aborts.
  unlink(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The stream needs a descriptor of its own, as fd is closed right after this and the content is
  // read much later.
  auto s = support::FileStream::Open(fd, 0, static_cast<std::int64_t>(bytes.size()));
  close(fd);
  EXPECT_TRUE(s.has_value());
  return std::shared_ptr<const support::ReadStream>(std::move(*s));
}

// The name serves as the last segment of the object's key and as the suffix of the test's name, so
// it must be unique and hold only letters, digits and underscores, as GoogleTest requires.
struct SizeCase {
  const char* name;
  std::size_t size;
  bool fromFile;
};

class StoreSizes : public ::testing::TestWithParam<SizeCase> {};

// Every size goes through the one-PUT path (up to 16 MiB) or the multipart path
// (beyond), from memory and from a file, and comes back byte for byte.
TEST_P(StoreSizes, StoresExactlyTheDeclaredBytes) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
  core::EventLoops io{1};
  auto client = NewClient(io.Loops(), StoreOptions());
  // NewClient returns null when it fails, so the test has to stop before using the client.
  ASSERT_TRUE(client);
  const SizeCase c = GetParam();
  // Seeding with the size gives each case its own content, not a prefix of a larger case's.
  const std::string bytes = Pattern(c.size, static_cast<unsigned>(c.size));
  const std::string key = UniqueName("sizes/") + "/" + c.name;
  auto stream = c.fromFile ? File(bytes) : Memory(bytes);
  auto st = io.Run(client->PutObject(core::Context::Background(), std::string(kBucket), key, stream,
                                     static_cast<std::int64_t>(c.size)));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const StoredObject got = ReadBack(key);
  ASSERT_EQ(got.status, 200) << got.body;
  // The sizes are compared first for a readable message. The contents are compared as a bool,
  // since a mismatch would otherwise print up to 32 MiB.
  EXPECT_EQ(got.body.size(), bytes.size());
  EXPECT_TRUE(got.body == bytes);
  // StoreOptions sets nothing about content types, so this is the type a client stores by default.
  EXPECT_EQ(got.contentType, "application/octet-stream");
}

// The sizes sit on both sides of each boundary: 65535, 65536 and 65537 around one chunk, then
// 16777216 as the last single PUT and 16777217, whose second part is one byte. The largest,
// 33558528, makes two full parts and a third of 4096 bytes.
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

namespace {

using namespace storage_test;
using storage::kBucket;

// Gives each test its own loop, client, writer and quiz id. As the id is part of every key the
// writer makes, tests can share the bucket without seeing each other's objects.
class AssetWriter : public ::testing::Test {
 protected:
  // GoogleTest doesn't run the test body after a skip or a fatal failure in here, so the tests can
  // use client_ and writer_ without checking them.
  void SetUp() override {
    SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
    client_ = NewClient(io_.Loops(), StoreOptions());
    ASSERT_TRUE(client_);
    writer_ = storage::S3::New(client_);
    qid_ = UniqueName("q");
  }
  StoredObject Get(const std::string& key) { return ReadBack(key); }
  // Sorted so that a comparison doesn't depend on the order in which the uploads failed; a list of
  // expected texts must be in sorted order too.
  static std::vector<std::string> Texts(const std::vector<core::Error>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.Text());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last, after the client and the writer that work on its loops.
  core::EventLoops io_{1};
  std::shared_ptr<storage::S3Client> client_;
  std::shared_ptr<storage::S3> writer_;
  std::string qid_;
};

// One call with good and bad names: the bad ones fail with their own texts, the good
// ones are stored under exactly their names, a name without a size is stored empty.
TEST_F(AssetWriter, FontsStoredUnderTheirNamesWhileBadNamesFail) {
  // The limit applies to the whole key, not the name alone: prefix and name together come to 1025
  // bytes, one too many.
  const std::string tooLong(1025 - ("tolvafonts/" + qid_ + "/").size(), 'x');
  storage::Files files = {
      {"My Font \xc3\xa9t\xc3\xa9.woff2", Memory("font bytes")},
      {"plain.ttf", Memory(Pattern(70000))},
      {"nosize.otf", Memory("ignored")},
      {tooLong, Memory("x")},
      {"bad\xff.ttf", Memory("x")},
      {".", Memory("x")},
      {"..", Memory("x")},
      {"", Memory("nameless")},
  };
  // The sizes given for the bad names match their content, so the name is the only reason for them
  // to fail. "nosize.otf" is left out on purpose.
  storage::Sizes sizes = {{"My Font \xc3\xa9t\xc3\xa9.woff2", 10},
                          {"plain.ttf", 70000},
                          {tooLong, 1},
                          {"bad\xff.ttf", 1},
                          {".", 1},
                          {"..", 1},
                          {"", 8}};
  auto errors = io_.Run(writer_->UploadFonts(core::Context::Background(), qid_, files, sizes));
  // Five texts for eight files, in sorted order, with one text twice for "." and "..". The exact
  // match also shows that the three good files reported nothing.
  const std::vector<std::string> want = {
      "Object name cannot be longer than 1024 characters",
      "Object name with a \".\" or \"..\" path segment is not supported",
      "Object name with a \".\" or \"..\" path segment is not supported",
      "Object name with an empty last path segment is not supported",
      "Object name with non UTF-8 strings are not supported",
  };
  EXPECT_EQ(Texts(errors), want);

  const std::string prefix = "tolvafonts/" + qid_ + "/";
  auto font = Get(prefix + "My Font \xc3\xa9t\xc3\xa9.woff2");
  EXPECT_EQ(font.status, 200) << font.body;
  EXPECT_EQ(font.body, "font bytes");
  EXPECT_EQ(font.contentType, "application/octet-stream");
  // 70000 bytes are more than one 65536-byte chunk, so this font also covers a body sent in
  // several pieces.
  EXPECT_TRUE(Get(prefix + "plain.ttf").body == Pattern(70000));
  auto empty = Get(prefix + "nosize.otf");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "");
  // A font without a name is not stored as the folder's own object.
  storage::S3Request list;
  list.method = "GET";
  list.bucket = std::string(kBucket);
  // Lists the keys under the prefix. An empty name appended to the prefix would give the prefix
  // itself as the key, and that is what must not turn up.
  list.query = {{"list-type", "2"}, {"prefix", prefix}};
  auto listed = io_.Run(client_->Send(core::Context::Background(), std::move(list)));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  // Searched with its Key tags, because the store's answer may repeat the bare prefix as the
  // prefix of the listing.
  EXPECT_EQ(listed->body.find("<Key>" + prefix + "</Key>"), std::string::npos) << listed->body;
  // Guards the check above, which would also pass on a listing that is empty or of another folder.
  EXPECT_NE(listed->body.find("<Key>" + prefix + "plain.ttf</Key>"), std::string::npos);
}

TEST_F(AssetWriter, KeysOfEveryKindAndReplacement) {
  auto st = io_.Run(
      writer_->UploadScript(core::Context::Background(), qid_, Memory("console.log(1)"), 14));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Same quiz id, so same key: the second script must replace the first completely. Being shorter,
  // it would show any rest of the old content.
  st = io_.Run(writer_->UploadScript(core::Context::Background(), qid_, Memory("v2"), 2));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  st = io_.Run(writer_->UploadStyle(core::Context::Background(), qid_, Memory("a{}"), 3));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The image's name becomes the last key segment unchanged, with no extension added, unlike the
  // script and the style.
  auto errors = io_.Run(writer_->UploadImages(core::Context::Background(), qid_,
                                              {{"b1n2m3k4j5h6g7f8d9s0", Memory("png")}},
                                              {{"b1n2m3k4j5h6g7f8d9s0", 3}}));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Get("tolvascript/" + qid_ + ".js").body, "v2");
  EXPECT_EQ(Get("tolvastyle/" + qid_ + ".css").body, "a{}");
  auto image = Get("tolvaimages/" + qid_ + "/b1n2m3k4j5h6g7f8d9s0");
  EXPECT_EQ(image.body, "png");
  EXPECT_EQ(image.contentType, "application/octet-stream");
  // With no files there is nothing to wait for, and the call must still complete and report no
  // errors.
  EXPECT_TRUE(io_.Run(writer_->UploadImages(core::Context::Background(), qid_, {}, {})).empty());
}

TEST_F(AssetWriter, DeclaredSizeBeyondTheContentFailsWithoutStoring) {
  // Five bytes are held and 50 declared; the error has to quote the declared number.
  auto st = io_.Run(writer_->UploadStyle(core::Context::Background(), qid_, Memory("short"), 50));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("fewer than the 50 declared"), std::string::npos);
  // Checks only that the object can't be read, without fixing which error status the store answers
  // with.
  EXPECT_NE(Get("tolvastyle/" + qid_ + ".css").status, 200);
}

TEST_F(AssetWriter, CancelledContextFailsEveryUpload) {
  core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled before the call, so no upload has a chance to start.
  ctx.Cancel();
  auto errors = io_.Run(writer_->UploadImages(ctx, qid_, {{"a", Memory("1")}, {"b", Memory("2")}},
                                              {{"a", 1}, {"b", 1}}));
  // One error is expected for each file, not one for the call. Fatal, so that an empty list can't
  // pass the loop below unnoticed.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_TRUE(e.Is(core::ErrorKind::kCanceled)) << e.Text();
  EXPECT_NE(Get("tolvaimages/" + qid_ + "/a").status, 200);
}

// Calls the client directly, since PutObject takes the bucket as an argument while the writer's
// calls don't.
TEST(StoreFailures, MissingBucketFailsEveryUploadAndCreatesNothing) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
  core::EventLoops io{1};
  auto client = NewClient(io.Loops(), StoreOptions());
  // The unique suffix makes sure that no earlier run or other test has created this bucket.
  const std::string bucket = "no-such-bucket-" + UniqueName("b");
  for (const char* key : {"a", "b/c"}) {
    auto st = io.Run(client->PutObject(core::Context::Background(), bucket, key, Memory("x"), 1));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "The specified bucket does not exist");
  }
  storage::S3Request list;
  list.method = "GET";
  list.bucket = bucket;
  // Listing the bucket must fail as well, which shows that the refused uploads didn't bring it
  // into being.
  auto r = io.Run(client->Send(core::Context::Background(), list));
  EXPECT_FALSE(r.has_value());
}

TEST(StoreFailures, WrongSecretGetsTheStoresMessageAndEmptyCredentialsGoUnsigned) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
  core::EventLoops io{1};
  // NewClient takes its options by value, so the changes made further down don't reach the clients
  // already built.
  auto options = StoreOptions();
  options.secretKey = core::Secret("not-the-secret");
  auto wrong = NewClient(io.Loops(), options);
  const std::string key = UniqueName("creds/");
  // A body large enough to be streamed in chunks: the store refuses the seed signature.
  auto st = io.Run(wrong->PutObject(core::Context::Background(), std::string(kBucket), key,
                                    Memory(Pattern(200000)), 200000));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "The request signature we calculated does not match the signature you provided. "
            "Check your key and signing method.");
  // The secret is still the wrong one, but the message is now about the key id: the store has to
  // find the key before it can compare a signature.
  options.accessKey = "NOSUCHKEY";
  auto unknown = NewClient(io.Loops(), options);
  st = io.Run(
      unknown->PutObject(core::Context::Background(), std::string(kBucket), key, Memory("x"), 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "The AWS Access Key Id you provided does not exist in our records.");

  // The test store takes anonymous writes, so an unsigned request is stored.
  options.accessKey = "";
  // The wrong secret is still set, so a signed request would be refused; success shows that an
  // empty access key turns signing off.
  auto anonymous = NewClient(io.Loops(), options);
  st = io.Run(anonymous->PutObject(core::Context::Background(), std::string(kBucket), key,
                                   Memory(Pattern(70000)), 70000));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto good = NewClient(io.Loops(), StoreOptions());
  // Both refused uploads aimed at this same key, so finding exactly the 70000 bytes shows that the
  // anonymous write is the one stored.
  EXPECT_TRUE(ReadBack(key).body == Pattern(70000));
}

}  // namespace

namespace {

using namespace storage_test;
using storage::kBucket;

// Records the threads its content is read on, which are the threads its upload ran on.
class ThreadRecordingStream final : public support::ReadStream {
 public:
  explicit ThreadRecordingStream(std::string bytes) : inner_(std::move(bytes)) {}
  std::int64_t Size() const override { return inner_.Size(); }
  // Const like the interface it overrides, which is why the set and its mutex are mutable.
  core::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> out) const override {
    {
      // Held only for the insert, so the read itself runs without the lock.
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    return inner_.ReadAt(offset, out);
  }
  // Returns a copy made under the lock, so the caller can go through it while reads continue.
  std::set<std::thread::id> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  support::MemoryStream inner_;
  mutable std::mutex mu_;
  mutable std::set<std::thread::id> threads_;
};

// One client, four loops uploading at once, each its own images (a multipart one among
// them): every object comes back byte for byte, and every upload ran on the loop of the
// call that started it.
TEST(StoreLoops, UploadsFromFourLoopsAtOnceAreExactAndStayOnTheirLoop) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
  constexpr unsigned kLoops = 4;
  core::EventLoops io(kLoops);
  auto client = NewClient(io.Loops(), StoreOptions());
  auto writer = storage::S3::New(client);
  // From a single byte, through a body of two chunks and one of just over 1 MiB, to a multipart
  // upload whose second part is five bytes.
  const std::vector<std::size_t> sizes = {1, 70000, (1 << 20) + 3,
                                          static_cast<std::size_t>(storage::kPartSize) + 5};
  // Keeps the streams next to the future, because the threads they recorded are read after the
  // upload has finished.
  struct Call {
    std::string qid;
    std::vector<std::shared_ptr<ThreadRecordingStream>> streams;
    std::future<std::vector<core::Error>> result;
  };
  // Sized up front, so the references to its elements stay valid while the calls are started.
  std::vector<Call> calls(kLoops);
  for (unsigned loop = 0; loop < kLoops; ++loop) {
    Call& call = calls[loop];
    call.qid = UniqueName("loops");
    storage::Files files;
    storage::Sizes declared;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "image" + std::to_string(i);
      // Each image gets a seed of its own, such as 23 for image 3 of loop 2, so content swapped
      // between loops shows even where the sizes are equal.
      call.streams.push_back(
          std::make_shared<ThreadRecordingStream>(Pattern(sizes[i], loop * 10 + i)));
      files[name] = call.streams.back();
      declared[name] = static_cast<std::int64_t>(sizes[i]);
    }
    // All four calls are started before any result is awaited, so that they overlap. The future
    // carries the errors from the loop's thread to this one.
    call.result =
        asio::co_spawn(io.Loops().At(loop),
                       writer->UploadImages(core::Context::Background(), call.qid, files, declared),
                       asio::use_future);
  }
  std::set<std::thread::id> loopThreads;
  for (unsigned loop = 0; loop < kLoops; ++loop) {
    SCOPED_TRACE("loop " + std::to_string(loop));
    Call& call = calls[loop];
    // Blocks until this call is done, so it must come before the recorded threads and the stored
    // objects are looked at.
    const auto errors = call.result.get();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << errors.front().Text();
    std::set<std::thread::id> threads;
    for (const auto& s : call.streams) {
      const auto t = s->Threads();
      threads.insert(t.begin(), t.end());
    }
    // All four images of a call, including each part of the multipart one, must have been read on
    // the same thread.
    EXPECT_EQ(threads.size(), 1u);
    loopThreads.insert(threads.begin(), threads.end());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto got = ReadBack("tolvaimages/" + call.qid + "/image" + std::to_string(i));
      EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
      EXPECT_TRUE(got.body == Pattern(sizes[i], loop * 10 + i)) << "image" << i;
    }
  }
  // Each call used one thread, so four different ids mean that no two calls shared a loop.
  EXPECT_EQ(loopThreads.size(), kLoops);
}

}  // namespace
