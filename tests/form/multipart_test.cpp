// The form parser: fed in pieces (every split of a small form, with and without spilling
// to disk), the memory limit, the part limit, malformed input, gzip bodies.

#include "form/block_pool.hpp"
#include "form/form_memory.hpp"
#include "form/form_reader.hpp"
#include "form/gzip.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/gzip.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

using form::FormLimits;
using form::FormReader;
using form::MultipartForm;

std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view extraHeaders = "") {
  return "Content-Disposition: " + std::string(disposition) + "\r\n" + std::string(extraHeaders) +
         "\r\n" + std::string(content);
}

std::string Form(const std::vector<std::string>& parts, std::string_view boundary = "b0undary") {
  std::string out;
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
  return out + "--" + std::string(boundary) + "--\r\n";
}

const std::string kType = "multipart/form-data; boundary=b0undary";

// Feeds `body` in pieces cut at `cuts`, doing the file writes as the server does.
core::Result<MultipartForm> ReadInPieces(std::string_view body, std::vector<std::size_t> cuts,
                                         FormLimits limits = {}) {
  auto reader = FormReader::New(kType, body.size(), limits);
  if (!reader) return reader.error();
  cuts.push_back(body.size());
  std::size_t pos = 0;
  for (const auto cut : cuts) {
    while (pos < cut) {
      auto space = (*reader)->Buffer();
      if (space.empty()) return core::Error("reader wants no more bytes");
      const auto n = std::min(space.size(), cut - pos);
      std::memcpy(space.data(), body.data() + pos, n);
      pos += n;
      if (auto st = (*reader)->Commit(n); !st) return st.error();
      if (auto st = (*reader)->ApplyWrites((*reader)->TakeWrites()); !st) return st.error();
    }
  }
  return (*reader)->Finish();
}

std::string Content(const form::FormFile& f) {
  auto stream = f.Open();
  if (!stream) return "<open failed>";
  std::string out(static_cast<std::size_t>(f.Size()), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = (*stream)->ReadAt(static_cast<std::int64_t>(done), std::span(out).subspan(done));
    if (!n || *n == 0) return "<short read>";
    done += *n;
  }
  return out;
}

bool InMemory(const form::FormFile& f) {
  return f.Open() && (*f.Open())->Contiguous().has_value();
}

// A form with the interesting shapes: a preamble, a delimiter look-alike in content, an
// empty file, a path in the file name, a value, an ignored part, a CR LF inside content.
const std::string kSmallForm =
    "preamble\r\n" +
    Form({Part("form-data; name=\"image\"; filename=\"dir/sub/a.png\"", "AB\r\n--b0undarX\r\nC",
               "Content-Type: image/png\r\n"),
          Part("form-data; name=\"quiz\"", "42"),
          Part("form-data; name=\"image\"; filename=\"empty.bin\"", ""),
          Part("attachment; name=\"image\"; filename=\"skipped\"", "zzz"),
          Part("form-data; name=\"image\"; filename=\"\"", "not a file"),
          Part("form-data; name=image; filename=\"c:\\\\x\\\\b.gif\"", "\r\n\r\n")});

void ExpectSmallForm(const MultipartForm& form) {
  const auto files = form.Files("image");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]->Filename(), "a.png");
  EXPECT_EQ(files[0]->ContentType(), "image/png");
  EXPECT_EQ(Content(*files[0]), "AB\r\n--b0undarX\r\nC");
  EXPECT_EQ(files[1]->Filename(), "empty.bin");
  EXPECT_EQ(files[1]->Size(), 0);
  EXPECT_EQ(files[2]->Filename(), "c:\\x\\b.gif");
  EXPECT_EQ(Content(*files[2]), "\r\n\r\n");
  EXPECT_EQ(form.Values("quiz"), (std::vector<std::string_view>{"42"}));
  EXPECT_EQ(form.Values("image"), (std::vector<std::string_view>{"not a file"}));
}

TEST(MultipartReader, EverySplitPointGivesTheSameForm) {
  for (const std::size_t memory : {std::size_t{16777216}, std::size_t{3}}) {
    FormLimits limits;
    limits.memoryLimit = memory;  // 3 bytes: most content spills to the temporary file
    for (std::size_t cut = 0; cut <= kSmallForm.size(); ++cut) {
      SCOPED_TRACE("memory " + std::to_string(memory) + ", cut at " + std::to_string(cut));
      auto form = ReadInPieces(kSmallForm, {cut}, limits);
      ASSERT_TRUE(form) << form.error().Text();
      ExpectSmallForm(*form);
    }
  }
  // Byte by byte, and the whole body parsed in place.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < kSmallForm.size(); ++i) every.push_back(i);
  auto bytewise = ReadInPieces(kSmallForm, every);
  ASSERT_TRUE(bytewise) << bytewise.error().Text();
  ExpectSmallForm(*bytewise);
  auto whole = form::ParseMultipartBody(kType, "", std::make_shared<const std::string>(kSmallForm));
  ASSERT_TRUE(whole) << whole.error().Text();
  ExpectSmallForm(*whole);
}

// Form blocks of upload size are recycled: a file still open keeps its block out of the
// pool, and a form read into a recycled block holds its own bytes, not an earlier body's.
TEST(MultipartReader, RecycledBlocksNeverShowAnotherBodysBytes) {
  const std::string firstContent(512 * 1024, 'a');
  const std::string secondContent(300 * 1024, 'b');
  const std::string first =
      Form({Part("form-data; name=\"image\"; filename=\"a.bin\"", firstContent)});
  const std::string second =
      Form({Part("form-data; name=\"image\"; filename=\"b.bin\"", secondContent)});

  auto kept = ReadInPieces(first, {first.size() / 2});
  ASSERT_TRUE(kept) << kept.error().Text();
  auto stream = kept->Files("image").at(0)->Open();
  ASSERT_TRUE(stream);
  std::shared_ptr<const support::ReadStream> openFile = std::move(*stream);
  kept = core::Error("form dropped, its file stays open");

  const auto expectSecond = [&] {
    auto form = ReadInPieces(second, {100, second.size() - 7});
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(Content(*form->Files("image").at(0)), secondContent);
  };
  {
    SCOPED_TRACE("first file open");
    expectSecond();
    const auto bytes = openFile->Contiguous();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string_view(bytes->data(), bytes->size()), firstContent);
  }
  openFile.reset();
  {
    SCOPED_TRACE("first file closed");
    expectSecond();
  }
  EXPECT_LE(form::PooledBytes(), form::kMaxPooledBytes);
}

// A form of `bytes` content in one file part.
std::string FileForm(std::size_t bytes, char fill) {
  return Form({Part("form-data; name=\"image\"; filename=\"f.bin\"", std::string(bytes, fill))});
}

// Starts from an empty pool (a budget of 0 frees it) and a fresh peak under `budget`.
void FreshBudget(std::size_t budget) {
  form::SetFormMemoryBudget(0);
  ASSERT_EQ(form::PooledBytes(), 0u);
  ASSERT_EQ(form::FormMemoryUse().inUse, 0u);
  form::SetFormMemoryBudget(budget);
  form::ResetFormMemoryPeak();
}

// With no form memory to be had, every part goes to the temporary file but the empty
// one, which has nothing to store: it still opens, as an empty file.
TEST(MultipartReader, AFormWithoutFormMemoryGivesTheSameForm) {
  FreshBudget(0);
  auto form = ReadInPieces(kSmallForm, {});
  ASSERT_TRUE(form) << form.error().Text();
  ExpectSmallForm(*form);
  EXPECT_EQ(Content(*form->Files("image").at(1)), "");
  form::SetFormMemoryBudget(form::kDefaultFormMemory);
}

// Blocks kept for reuse count against the budget, so that it shows all the memory forms
// hold, yet they give way to forms: one that fits the budget stays in memory whatever the
// pool holds.
TEST(MultipartReader, PooledBlocksCountInTheBudgetAndGiveWayToForms) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kBudget = 1040 * kKiB;
  FreshBudget(kBudget);
  {
    // Two forms held at once leave two blocks behind, ~300 and ~700 KiB.
    auto small = ReadInPieces(FileForm(300 * kKiB, 's'), {});
    auto large = ReadInPieces(FileForm(700 * kKiB, 'l'), {});
    ASSERT_TRUE(small && large);
    ASSERT_TRUE(InMemory(*small->Files("image").at(0)));
    ASSERT_TRUE(InMemory(*large->Files("image").at(0)));
  }
  auto use = form::FormMemoryUse();
  EXPECT_EQ(use.inUse, 0u);
  EXPECT_GE(use.pooled, 1000 * kKiB);
  EXPECT_EQ(use.pooled, form::PooledBytes());

  // Takes the smaller block, then needs the budget the larger one holds.
  const std::string content(1000 * kKiB, 'c');
  auto form = ReadInPieces(Form({Part("form-data; name=\"image\"; filename=\"c\"", content)}), {});
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_TRUE(InMemory(*form->Files("image").at(0)));
  EXPECT_EQ(Content(*form->Files("image").at(0)), content);
  use = form::FormMemoryUse();
  EXPECT_LE(use.inUse + use.pooled, kBudget);
  EXPECT_LE(use.peak, kBudget);

  form::SetFormMemoryBudget(0);
  EXPECT_EQ(form::PooledBytes(), 0u);
  form::SetFormMemoryBudget(form::kDefaultFormMemory);
}

// A pool filled by a burst of small bodies makes room for a large body's block, giving up
// the small blocks kept longest, rather than unmapping it: the next large body finds its
// block mapped instead of faulting fresh pages in.
TEST(MultipartReader, ALargeBlockDisplacesTheOldestPooledOnes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  FreshBudget(form::kDefaultFormMemory);
  {
    std::vector<std::unique_ptr<form::Block>> burst;
    for (std::size_t held = 0; held < form::kMaxPooledBytes; held += kMiB) {
      burst.push_back(form::Block::Take(kMiB));
      ASSERT_TRUE(burst.back());
    }
  }
  ASSERT_EQ(form::PooledBytes(), form::kMaxPooledBytes);
  ASSERT_TRUE(form::Block::Take(8 * kMiB));  // mapped afresh, then pooled in their place
  EXPECT_EQ(form::PooledBytes(), form::kMaxPooledBytes);
  auto again = form::Block::Take(8 * kMiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(form::PooledBytes(), form::kMaxPooledBytes - 8 * kMiB);  // it came from the pool
  again.reset();
  form::SetFormMemoryBudget(0);
  EXPECT_EQ(form::PooledBytes(), 0u);
  form::SetFormMemoryBudget(form::kDefaultFormMemory);
}

// A block grows in place: the budget never holds the old block beside the larger one, and
// the bytes read before a step are those read after it.
TEST(MultipartReader, AGrowingBlockIsNeverHeldTwice) {
  FreshBudget(form::kDefaultFormMemory);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  const std::string body = Form({Part("form-data; name=\"image\"; filename=\"g\"", content)});
  std::vector<std::size_t> cuts;
  for (std::size_t at = 65536; at < body.size(); at += 65536) cuts.push_back(at);
  auto form = ReadInPieces(body, cuts);
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_TRUE(InMemory(*form->Files("image").at(0)));
  EXPECT_EQ(Content(*form->Files("image").at(0)), content);
  // Its last step alone is the whole body (page-rounded); with the step before beside it,
  // over a MiB more.
  EXPECT_LT(form::FormMemoryUse().peak, body.size() + 4096);
}

TEST(MultipartReader, FileContentPastSixteenMebibytesGoesToDisk) {
  constexpr std::size_t kLimit = 16777216;
  const int fdsBefore = testlib::OpenDescriptorCount();
  {
    std::string exact(kLimit, 'e');
    exact[12345] = 'x';
    auto form = ReadInPieces(Form({Part("form-data; name=\"image\"; filename=\"a\"", exact)}), {});
    ASSERT_TRUE(form) << form.error().Text();
    ASSERT_EQ(form->Files("image").size(), 1u);
    EXPECT_TRUE(InMemory(*form->Files("image")[0]));
    EXPECT_EQ(Content(*form->Files("image")[0]), exact);
  }
  {
    // 10 MiB + 10 MiB: the first stays in memory, the second crosses the limit and goes
    // to the temporary file whole.
    std::string first(10 << 20, '1'), second(10 << 20, '2');
    second.back() = 'z';
    auto form = ReadInPieces(Form({Part("form-data; name=\"image\"; filename=\"1\"", first),
                                   Part("form-data; name=\"image\"; filename=\"2\"", second)}),
                             {100, 12 << 20});
    ASSERT_TRUE(form) << form.error().Text();
    const auto files = form->Files("image");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(InMemory(*files[0]));
    EXPECT_FALSE(InMemory(*files[1]));
    EXPECT_EQ(Content(*files[0]), first);
    EXPECT_EQ(Content(*files[1]), second);
    EXPECT_EQ(testlib::OpenDescriptorCount(), fdsBefore + 1);  // the one temporary file
  }
  EXPECT_EQ(testlib::OpenDescriptorCount(), fdsBefore);  // gone with the form
}

// A part that went to the file keeps its first bytes in memory for those who tell its
// kind by them, whichever piece of the body they came in and whether the part began in
// memory before it had to move.
TEST(MultipartReader, PartsOnDiskKeepTheirLeadingBytes) {
  std::string big(300, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string body = Form({Part("form-data; name=\"image\"; filename=\"s\"", "tiny"),
                                 Part("form-data; name=\"image\"; filename=\"b\"", big)});
  FormLimits limits;
  limits.memoryLimit = 100;
  for (std::size_t cut = 1; cut < body.size(); cut += 5) {
    SCOPED_TRACE(cut);
    auto form = ReadInPieces(body, {cut}, limits);
    ASSERT_TRUE(form) << form.error().Text();
    const auto files = form->Files("image");
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(InMemory(*files[0]));
    ASSERT_FALSE(InMemory(*files[1]));
    const auto leading = [](const form::FormFile& f) {
      auto stream = f.Open();
      return stream ? std::string((*stream)->Leading().data(), (*stream)->Leading().size())
                    : std::string("<open failed>");
    };
    EXPECT_EQ(leading(*files[0]), "tiny");
    EXPECT_EQ(leading(*files[1]), big.substr(0, support::kLeadingBytes));
    EXPECT_EQ(Content(*files[1]), big);
  }
}

// What a form holds, as text, to compare two parses.
std::string Summary(const core::Result<MultipartForm>& form) {
  if (!form) return "error: " + form.error().Text();
  std::string out;
  for (const auto* field : {"image", "quiz", "f", "v"}) {
    for (const auto* f : form->Files(field))
      out += std::string(field) + " file " + f->Filename() + " [" + Content(*f) + "]\n";
    for (const auto v : form->Values(field))
      out += std::string(field) + " = [" + std::string(v) + "]\n";
  }
  return out;
}

TEST(MultipartReader, MutatedFormsParseTheSameInPiecesAsWhole) {
  // Bytes that matter to the grammar, so mutations hit delimiters and header syntax.
  constexpr std::string_view kAlphabet = "-\r\n:;=\" b0undary";
  std::mt19937 rng(20240521);
  for (int round = 0; round < 400; ++round) {
    std::string body = kSmallForm;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0:
          body[at] = kAlphabet[rng() % kAlphabet.size()];
          break;
        case 1:
          body.erase(at, 1 + rng() % 3);
          break;
        default:
          body.insert(at, rng() % 2 ? "\r\n--b0undary" : "\r\n");
          break;
      }
    }
    SCOPED_TRACE(body);
    const auto whole =
        Summary(form::ParseMultipartBody(kType, "", std::make_shared<const std::string>(body)));
    FormLimits limits;
    limits.memoryLimit = rng() % 8;
    std::vector<std::size_t> cuts;
    for (std::size_t pos = 0; pos < body.size(); pos += 1 + rng() % 9) cuts.push_back(pos);
    EXPECT_EQ(Summary(ReadInPieces(body, cuts, limits)), whole);
  }
}

TEST(MultipartReader, AtMostAThousandParts) {
  for (const int parts : {1000, 1001}) {
    std::vector<std::string> list;
    for (int i = 0; i < parts; ++i) list.push_back(Part("form-data; name=\"v\"", "x"));
    const std::string body = Form(list);
    auto streamed = ReadInPieces(body, {body.size() / 2});
    auto whole = form::ParseMultipartBody(kType, "", std::make_shared<const std::string>(body));
    if (parts == 1000) {
      ASSERT_TRUE(streamed) << streamed.error().Text();
      EXPECT_EQ(streamed->Values("v").size(), 1000u);
      ASSERT_TRUE(whole);
    } else {
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().Text(), "multipart: too many parts (more than 1000)");
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().Text(), "multipart: too many parts (more than 1000)");
    }
  }
}

TEST(MultipartReader, MalformedFormsFailWithAReason) {
  const std::string file = Part("form-data; name=\"f\"; filename=\"a\"", "x");
  struct Case {
    std::string name, contentType, body, reason;
  };
  const std::vector<Case> cases = {
      {"no closing delimiter", kType, "--b0undary\r\n" + file + "\r\n", "unexpected end of body"},
      {"no delimiter at all", kType, "just text", "unexpected end of body"},
      {"empty body", kType, "", "unexpected end of body"},
      {"headers never end", kType, "--b0undary\r\nContent-Disposition: form-data",
       "unexpected end"},
      {"header line without colon", kType, Form({"Content-Disposition form-data\r\n\r\nx"}),
       "malformed part header line"},
      {"LF in a quoted file name", kType,
       Form({Part("form-data; name=\"f\"; filename=\"a\nb.png\"", "x")}),
       "line break inside the Content-Disposition header"},
      {"CR in a quoted file name", kType,
       Form({Part("form-data; name=\"f\"; filename=\"a\rb.png\"", "x")}),
       "line break inside the Content-Disposition header"},
      {"garbage after delimiter padding", kType, "--b0undary  x\r\n" + file + "\r\n--b0undary--",
       "malformed delimiter line"},
      {"part header too large", kType, Form({"X-Long: " + std::string(20000, 'l') + "\r\n" + file}),
       "part header too large"},
      {"not a form", "text/plain", Form({file}), "isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", Form({file}), "no boundary parameter"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "x",
       "invalid boundary"},
      {"bad media type", "multipart/form-data; boundary", "x", "invalid Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole =
        form::ParseMultipartBody(c.contentType, "", std::make_shared<const std::string>(c.body));
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().Text().find(c.reason), std::string::npos) << whole.error().Text();
    if (c.body.empty()) continue;  // a declared length of 0 is never streamed
    auto reader = FormReader::New(c.contentType, c.body.size());
    if (!reader) {
      EXPECT_NE(reader.error().Text().find(c.reason), std::string::npos);
      continue;
    }
    auto streamed = ReadInPieces(c.body, {c.body.size() / 2});
    ASSERT_FALSE(streamed);
    EXPECT_NE(streamed.error().Text().find(c.reason), std::string::npos) << streamed.error().Text();
  }
  std::string fields;
  for (int i = 0; i < 101; ++i) fields += "X-F: 1\r\n";
  auto many = form::ParseMultipartBody(kType, "",
                                       std::make_shared<const std::string>(Form({fields + file})));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "multipart: too many part header fields");
}

// A body of unknown length (chunked or gzip-encoded) ends with End(). Once the budget is
// spent its bytes pass through the reader's scratch buffer, where bytes a scan consumed
// must stay consumed: scanned again at the end, a header line that looks like the
// closing delimiter would finish a form that never closed, with header bytes appended to
// the open part.
TEST(MultipartReader, AFormOfUnknownLengthEndingEarlyIsRefusedWhateverTheBudget) {
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.png\"\r\n"
      "--b0undary--: x\r\n\r\ncontent without a closing delimiter";
  struct RestoreBudget {
    ~RestoreBudget() { form::SetFormMemoryBudget(form::kDefaultFormMemory); }
  } restore;
  for (const std::size_t budget : {form::kDefaultFormMemory, std::size_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    form::SetFormMemoryBudget(budget);
    auto reader = FormReader::New(kType, std::nullopt);
    ASSERT_TRUE(reader);
    auto& r = **reader;
    for (std::size_t pos = 0; pos < body.size();) {
      const auto space = r.Buffer();
      const auto n = std::min(space.size(), body.size() - pos);
      std::memcpy(space.data(), body.data() + pos, n);
      pos += n;
      ASSERT_TRUE(r.Commit(n));
      ASSERT_TRUE(r.ApplyWrites(r.TakeWrites()));
    }
    auto ended = r.End();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().Text(), "multipart: unexpected end of body");
  }
}

TEST(MultipartReader, ValuePartsAreBounded) {
  FormLimits limits;
  limits.maxValueBytes = 10;
  auto ok = form::ParseMultipartBody(
      kType, "",
      std::make_shared<const std::string>(Form({Part("form-data; name=\"q\"", "0123456789")})),
      limits);
  EXPECT_TRUE(ok);
  auto big = form::ParseMultipartBody(
      kType, "",
      std::make_shared<const std::string>(Form({Part("form-data; name=\"q\"", "0123456789a")})),
      limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "multipart: form values too large");
}

TEST(MultipartGzip, InflatesWithinTheBoundAndRefusesBombs) {
  const auto gz = testlib::Gzip(kSmallForm);
  auto form = form::ParseMultipartBody(kType, "GZIP", std::make_shared<const std::string>(gz));
  ASSERT_TRUE(form) << form.error().Text();
  ExpectSmallForm(*form);

  // Two members in a row decode as one body.
  const auto half = kSmallForm.size() / 2;
  const auto two =
      testlib::Gzip(kSmallForm.substr(0, half)) + testlib::Gzip(kSmallForm.substr(half));
  auto joined = form::ParseMultipartBody(kType, "gzip", std::make_shared<const std::string>(two));
  ASSERT_TRUE(joined) << joined.error().Text();
  ExpectSmallForm(*joined);

  // 80 MiB of zeros in a body of a few dozen KiB.
  const auto bomb = testlib::Gzip(std::string(80 << 20, '\0'));
  auto refused = form::ParseMultipartBody(kType, "gzip", std::make_shared<const std::string>(bomb));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "gzip: decoded body larger than 73400320 bytes");

  EXPECT_TRUE(form::Gunzip(testlib::Gzip(std::string(1000, 'a')), 1000));
  EXPECT_FALSE(form::Gunzip(testlib::Gzip(std::string(1001, 'a')), 1000));
  EXPECT_FALSE(form::Gunzip(gz.substr(0, gz.size() - 5), 1 << 20));  // truncated
  EXPECT_FALSE(form::Gunzip(gz + "junk", 1 << 20));
  EXPECT_FALSE(form::Gunzip("not gzip", 1 << 20));
  auto other = form::ParseMultipartBody(kType, "deflate", std::make_shared<const std::string>(gz));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "unsupported Content-Encoding \"deflate\"");
}

}  // namespace
