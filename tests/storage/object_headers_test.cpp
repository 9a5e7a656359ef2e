// The headers objects are stored with, against the real test store (s3rver, which keeps
// Content-Type and Cache-Control and answers them on GET): the detected types of every
// kind of file, the Cache-Control of each kind of asset, on single PUTs and multipart
// uploads alike, and nothing new with the defaults.

#include "fault_proxy.hpp"
#include "signatures.hpp"
#include "storage/asset_writer.hpp"
#include "store_fixture.hpp"

#include <unistd.h>

#include <regex>

namespace {

using namespace storage_test;
using storage::kBucket;

// The two values differ so that a test can tell which setting reached an object: images take the
// first, fonts, the style and the script the second.
constexpr const char* kImageCache = "public, max-age=31536000, immutable";
constexpr const char* kCustomCache = "max-age=60";

// Takes the string by value and hands it to the stream, so a caller that passes a named string
// keeps its own copy to compare with what the store returns.
std::shared_ptr<const support::ReadStream> Memory(std::string bytes) {
  return std::make_shared<support::MemoryStream>(std::move(bytes));
}

// Status 0 means that no response came at all, and the body then holds the error's text. A missing
// Content-Type reads as an empty string, while a missing Cache-Control stays distinct from an
// empty one.
struct Headers {
  int status = 0;
  std::string contentType;
  std::optional<std::string> cacheControl;
  std::string body;
};

// Both writers go through one client and differ only in their settings, so any difference in the
// stored headers comes from those settings. Objects are read back with plain GETs on the same
// client, not through a writer.
class ObjectHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
    client_ = NewClient(io_.Loops(), StoreOptions());
    // A fatal failure in SetUp keeps the test body from running, so the tests use the client and
    // the writers without checking them.
    ASSERT_TRUE(client_);
    storage::ObjectHeaderSettings s;
    s.contentTypes = storage::ContentTypes::kDetect;
    s.imageCacheControl = kImageCache;
    s.customizationCacheControl = kCustomCache;
    detect_ = storage::S3::New(client_, s);
    plain_ = storage::S3::New(client_);
    qid_ = UniqueName("headers");
  }

  Headers Get(const std::string& key) {
    storage::S3Request req;
    req.method = "GET";
    req.bucket = std::string(kBucket);
    req.key = key;
    // A multipart object comes back as one body, so this limit (64 MiB) has to stay above
    // kMultipartThreshold plus the few bytes the tests add to it.
    req.maxResponseBody = 64 << 20;
    auto r = io_.Run(client_->Send(core::Context::Background(), std::move(req)));
    // The error's text travels in the body, so the tests that print the body on a bad status show
    // why the request failed.
    if (!r) return {0, "", std::nullopt, r.error().Text()};
    // Only the body is moved out of the response, so the Cache-Control lookup that follows still
    // finds the header fields in place.
    Headers h{r->status, std::string(r->Header("Content-Type").value_or("")), std::nullopt,
              std::move(r->body)};
    if (auto cache = r->Header("Cache-Control")) h.cacheControl = std::string(*cache);
    return h;
  }

  // Declared first and so destroyed last: the client was given these loops, and the fixture's
  // references to it and to the writers are dropped before the loops go.
  core::EventLoops io_{1};
  std::shared_ptr<storage::S3Client> client_;
  std::shared_ptr<storage::S3> detect_, plain_;
  std::string qid_;
};

// Every sample sent as an image and as a font: its type comes from its bytes whichever
// field it came in, and HTML, SVG, an empty file and a cut-off signature stay opaque.
TEST_F(ObjectHeaders, DetectedTypesOfEveryKindWithTheirCacheControl) {
  // One pair of maps serves both uploads, so the images and the fonts are read from the same
  // stream objects. Each size must be filed under the same name as its stream.
  storage::Files files;
  storage::Sizes sizes;
  for (const auto& f : SampleFiles()) {
    files[f.name] = Memory(f.bytes);
    sizes[f.name] = static_cast<std::int64_t>(f.bytes.size());
  }
  // The upload returns its failures, and an empty result means that every file went through. The
  // check is not fatal, so the loop below still runs and names the sample that is wrong.
  EXPECT_TRUE(
      io_.Run(detect_->UploadImages(core::Context::Background(), qid_, files, sizes)).empty());
  EXPECT_TRUE(
      io_.Run(detect_->UploadFonts(core::Context::Background(), qid_, files, sizes)).empty());
  for (const auto& f : SampleFiles()) {
    SCOPED_TRACE(f.name);
    const auto image = Get("tolvaimages/" + qid_ + "/" + f.name);
    ASSERT_EQ(image.status, 200) << image.body;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings.
    EXPECT_TRUE(image.body == f.bytes);
    EXPECT_EQ(image.contentType, f.type);
    EXPECT_EQ(image.cacheControl, kImageCache);
    const auto font = Get("tolvafonts/" + qid_ + "/" + f.name);
    ASSERT_EQ(font.status, 200) << font.body;
    EXPECT_EQ(font.contentType, f.type);
    EXPECT_EQ(font.cacheControl, kCustomCache);
  }
}

// The style and the script by their part, whatever their bytes; content that went to a
// file is told by the leading bytes kept with it; a multipart upload carries both
// headers on its start.
TEST_F(ObjectHeaders, StylesScriptsFilePartsAndMultipartUploads) {
  const std::string html = "<!doctype html><title>x</title>";
  auto st = io_.Run(detect_->UploadStyle(core::Context::Background(), qid_, Memory(html),
                                         static_cast<std::int64_t>(html.size())));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // 13 is the length of the script's text; the size is passed separately from the stream and has
  // to match it.
  st = io_.Run(
      detect_->UploadScript(core::Context::Background(), qid_, Memory("window.x = 1;"), 13));
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  // The first sample has to be a PNG: the image/png expectations below rest on it, and the wire
  // test also counts on its length.
  const std::string png = SampleFiles().front().bytes;
  // The signature stays in front and the filler alone is already longer than the threshold, so the
  // upload goes out in parts whatever the sample's length.
  const std::string large = png + Pattern(storage::kMultipartThreshold + 100);
  const std::string woff2 = "wOF2" + Pattern(70000);
  // Neither name has an extension, so only the leading bytes can give the type. One call covers
  // both routes: a file-backed image of the PNG's size plus 70000 bytes, and one in memory that is
  // large enough for a multipart upload.
  auto errors = io_.Run(
      detect_->UploadImages(core::Context::Background(), qid_,
                            {{"spilled", Spilled(png + Pattern(70000))}, {"large", Memory(large)}},
                            {{"spilled", static_cast<std::int64_t>(png.size() + 70000)},
                             {"large", static_cast<std::int64_t>(large.size())}}));
  EXPECT_TRUE(errors.empty());
  errors = io_.Run(
      detect_->UploadFonts(core::Context::Background(), qid_, {{"large.woff2", Spilled(woff2)}},
                           {{"large.woff2", static_cast<std::int64_t>(woff2.size())}}));
  EXPECT_TRUE(errors.empty());

  // There is one style and one script for each id, so the id itself is the file name here, while
  // images and fonts lie under the id as a folder.
  const auto style = Get("tolvastyle/" + qid_ + ".css");
  EXPECT_EQ(style.body, html);
  EXPECT_EQ(style.contentType, "text/css; charset=utf-8");
  EXPECT_EQ(style.cacheControl, kCustomCache);
  const auto script = Get("tolvascript/" + qid_ + ".js");
  EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.cacheControl, kCustomCache);
  const auto spilled = Get("tolvaimages/" + qid_ + "/spilled");
  EXPECT_EQ(spilled.contentType, "image/png");
  EXPECT_EQ(spilled.cacheControl, kImageCache);
  const auto multipart = Get("tolvaimages/" + qid_ + "/large");
  EXPECT_TRUE(multipart.body == large) << "stored bytes differ";
  EXPECT_EQ(multipart.contentType, "image/png");
  EXPECT_EQ(multipart.cacheControl, kImageCache);
  const auto font = Get("tolvafonts/" + qid_ + "/large.woff2");
  EXPECT_EQ(font.contentType, "font/woff2");
  EXPECT_EQ(font.cacheControl, kCustomCache);
}

// Without settings every kind is application/octet-stream and carries no Cache-Control,
// a PNG and a multipart upload included.
TEST_F(ObjectHeaders, DefaultsStoreEveryKindOpaqueWithoutCacheControl) {
  const std::string png = SampleFiles().front().bytes;
  const std::string large = png + Pattern(storage::kMultipartThreshold + 1);
  EXPECT_TRUE(io_.Run(plain_->UploadImages(core::Context::Background(), qid_,
                                           {{"a", Memory(png)}, {"large", Memory(large)}},
                                           {{"a", static_cast<std::int64_t>(png.size())},
                                            {"large", static_cast<std::int64_t>(large.size())}}))
                  .empty());
  // The length is given because the literal contains NUL bytes: built without it, the string would
  // end after the four letters and no longer match the declared size of 8.
  EXPECT_TRUE(io_.Run(plain_->UploadFonts(core::Context::Background(), qid_,
                                          {{"f.woff2", Memory(std::string("wOF2\0\1\0\0", 8))}},
                                          {{"f.woff2", 8}}))
                  .empty());
  ASSERT_TRUE(io_.Run(plain_->UploadStyle(core::Context::Background(), qid_, Memory("a{}"), 3)));
  ASSERT_TRUE(io_.Run(plain_->UploadScript(core::Context::Background(), qid_, Memory("1"), 1)));
  for (const std::string& key : {"tolvaimages/" + qid_ + "/a", "tolvaimages/" + qid_ + "/large",
                                 "tolvafonts/" + qid_ + "/f.woff2", "tolvastyle/" + qid_ + ".css",
                                 "tolvascript/" + qid_ + ".js"}) {
    SCOPED_TRACE(key);
    const auto got = Get(key);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.contentType, "application/octet-stream");
    // Compared with nullopt, so a Cache-Control that is present but empty fails too.
    EXPECT_EQ(got.cacheControl, std::nullopt);
  }
}

// The request head with what changes from one request to the next (the date, the
// signature, the port, the key) in angle brackets.
std::string Masked(std::string head, const std::string& key, const std::string& endpoint) {
  // Replaces every occurrence in place. The search resumes behind the inserted text, so a
  // replacement is never searched again; the text looked for must not be empty, or the loop would
  // not end.
  const auto replace = [&](const std::string& what, const std::string& with) {
    for (auto at = head.find(what); at != std::string::npos; at = head.find(what, at + with.size()))
      head.replace(at, what.size(), with);
  };
  // The key is replaced before the patterns run, since a pattern that matched digits inside it
  // would keep the literal text from being found.
  replace(key, "<key>");
  replace(endpoint, "<store>");
  head = std::regex_replace(head, std::regex("\\d{8}T\\d{6}Z"), "<time>");
  // The slashes limit this to the day in the credential scope, and they are put back with the
  // placeholder.
  head = std::regex_replace(head, std::regex("/\\d{8}/"), "/<day>/");
  head = std::regex_replace(head, std::regex("Signature=[0-9a-f]{64}"), "Signature=<sig>");
  // Stops at the first character that is not a letter or digit, so query fields after the id stay
  // readable. The "uploads=" of a multipart start does not match.
  head = std::regex_replace(head, std::regex("uploadId=[0-9a-zA-Z]+"), "uploadId=<id>");
  return head;
}

// With no setting, a single PUT and the start of a multipart upload carry exactly the
// fields they always did, in the same order: one Content-Type, no Cache-Control. With the
// settings, both headers are among the signed ones (the store checks the signature).
TEST_F(ObjectHeaders, DefaultRequestsCarryExactlyTheFieldsTheyAlwaysHad) {
  FaultProxy proxy(Env("QUIZ_TEST_S3_ENDPOINT"), [](const SeenRequest&) { return Action::Pass(); });
  auto client = NewClient(io_.Loops(), StoreOptions(proxy.Endpoint()));
  const std::string png = SampleFiles().front().bytes;
  const std::string large = png + Pattern(storage::kMultipartThreshold + 1);
  const storage::Files files = {{"a", Memory(png)}, {"b", Memory(large)}};
  const storage::Sizes sizes = {{"a", static_cast<std::int64_t>(png.size())},
                                {"b", static_cast<std::int64_t>(large.size())}};
  // Request line to masked head.
  const auto heads = [&](storage::ObjectHeaderSettings settings) {
    const std::string qid = UniqueName("wire");
    auto writer = storage::S3::New(client, std::move(settings));
    // The proxy's list grows over the whole test, so this count marks where the requests of this
    // call begin.
    const std::size_t before = proxy.Requests().size();
    EXPECT_TRUE(
        io_.Run(writer->UploadImages(core::Context::Background(), qid, files, sizes)).empty());
    std::map<std::string, std::string> out;
    const auto seen = proxy.Requests();
    // Ends with a slash, so the target of file "a" is masked to "<key>a", which is how the
    // expectations below look it up. Two requests with the same masked line share one entry, and
    // the later one wins.
    const std::string key = "/" + std::string(kBucket) + "/tolvaimages/" + qid + "/";
    for (std::size_t i = before; i < seen.size(); ++i)
      out[seen[i].method + " " + Masked(seen[i].target, key, proxy.Endpoint())] =
          Masked(seen[i].head, key, proxy.Endpoint());
    return out;
  };
  const std::string credential =
      "Authorization: AWS4-HMAC-SHA256 Credential=" + Env("QUIZ_TEST_S3_ACCESS_KEY") +
      "/<day>/us-east-1/s3/aws4_request, SignedHeaders=";

  auto plain = heads({});
  // Indexing yields an empty string if the request was never sent, which fails the comparison.
  // Content-Length covers the signed chunk framing around the 28 content bytes: 85 for the first
  // chunk's header line, 28 + 2 for the data and its line end, and 86 for the closing empty chunk
  // make 201.
  EXPECT_EQ(plain["PUT <key>a"],
            "PUT <key>a HTTP/1.1\r\n" + credential +
                "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length, "
                "Signature=<sig>\r\n"
                "Host: <store>\r\n"
                "Content-Type: application/octet-stream\r\n"
                "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n"
                "x-amz-date: <time>\r\n"
                "x-amz-decoded-content-length: 28\r\n"
                "User-Agent: quiz-assets/1.0\r\n"
                "Content-Length: 201\r\n"
                "\r\n");
  // The start of a multipart upload has no body, so it carries a plain payload hash and no decoded
  // length.
  EXPECT_EQ(plain["POST <key>b?uploads="],
            "POST <key>b?uploads= HTTP/1.1\r\n" + credential +
                "content-type;host;x-amz-content-sha256;x-amz-date, Signature=<sig>\r\n"
                "Host: <store>\r\n"
                "Content-Type: application/octet-stream\r\n"
                "x-amz-content-sha256: "
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"
                "x-amz-date: <time>\r\n"
                "User-Agent: quiz-assets/1.0\r\n"
                "Content-Length: 0\r\n"
                "\r\n");

  storage::ObjectHeaderSettings set;
  set.contentTypes = storage::ContentTypes::kDetect;
  // The other Cache-Control setting is left alone because this test uploads only images.
  set.imageCacheControl = kImageCache;
  auto detected = heads(set);
  // The signed names are in alphabetical order, so cache-control leads that list although the
  // field itself is sent after Content-Type.
  EXPECT_EQ(detected["POST <key>b?uploads="],
            "POST <key>b?uploads= HTTP/1.1\r\n" + credential +
                "cache-control;content-type;host;x-amz-content-sha256;x-amz-date, "
                "Signature=<sig>\r\n"
                "Host: <store>\r\n"
                "Content-Type: image/png\r\n"
                "Cache-Control: public, max-age=31536000, immutable\r\n"
                "x-amz-content-sha256: "
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"
                "x-amz-date: <time>\r\n"
                "User-Agent: quiz-assets/1.0\r\n"
                "Content-Length: 0\r\n"
                "\r\n");
  // Checks only the front of the signed list, which is enough to show that both headers are
  // covered; if the request is missing, the search runs on an empty string and the check fails.
  EXPECT_NE(detected["PUT <key>a"].find(
                "SignedHeaders=cache-control;content-type;host;x-amz-content-sha256;"),
            std::string::npos)
      << detected["PUT <key>a"];
}

}  // namespace
