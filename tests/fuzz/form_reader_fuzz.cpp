// The form reader as the body reader drives it: body bytes copied into its Buffer() in
// pieces cut at input-chosen places, each Commit's file writes applied at once (here, on
// this thread), with a declared length or ending with End(). The memory limit of file
// content is small and the process budget drawn from the input, so parts stay in memory,
// go to the temporary file, or switch between the two partway. Properties:
//  - the form is the one a single pass over the body held whole gives: the same outcome,
//    and every part's bytes the same, whichever way each part went;
//  - for a form built from the input, every part comes out as it went in;
//  - file content held in memory never passes the memory limit, the budget is never
//    overdrawn, and once the form is gone no budget stays taken and no descriptor open.

#include "form/form_memory.hpp"
#include "form/form_reader.hpp"
#include "fuzz_check.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kBoundary = "b0undary";
constexpr std::string_view kType = "multipart/form-data; boundary=b0undary";

int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

struct FilePart {
  std::string filename, contentType, content;
  bool inMemory = false;
  bool operator==(const FilePart& o) const {
    return filename == o.filename && contentType == o.contentType && content == o.content;
  }
};

struct Outcome {
  bool ok = true;
  std::string error;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FilePart>> files;
  std::size_t inMemory = 0;  // file content bytes served from memory
};

std::string ReadAll(const form::FormFile& file, bool& inMemory) {
  auto stream = file.Open();
  FUZZ_CHECK(stream.has_value(), "a part of a finished form cannot be opened");
  const auto& s = **stream;
  FUZZ_CHECK(s.Size() == file.Size(), "a part's stream is not the part's size");
  inMemory = s.Contiguous().has_value();
  std::string out(static_cast<std::size_t>(s.Size()), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // Odd-sized reads at running offsets, as the store reads parts.
    const std::size_t want = std::min<std::size_t>(out.size() - got, 7919);
    auto n = s.ReadAt(static_cast<std::int64_t>(got), std::span<char>(out.data() + got, want));
    FUZZ_CHECK(n.has_value() && *n > 0, "a part's stream ended early or failed");
    got += *n;
  }
  char extra;
  auto past = s.ReadAt(s.Size(), std::span<char>(&extra, 1));
  FUZZ_CHECK(past.has_value() && *past == 0, "a part's stream reads past its end");
  return out;
}

Outcome Collect(core::Result<form::MultipartForm> form, const std::set<std::string>& names) {
  Outcome out;
  if (!form) {
    out.ok = false;
    out.error = form.error().Text();
    FUZZ_CHECK(!out.error.empty(), "a refusal without a reason");
    return out;
  }
  for (const auto& name : names) {
    for (auto v : form->Values(name)) out.values[name].emplace_back(v);
    for (const auto* f : form->Files(name)) {
      FilePart part{f->Filename(), f->ContentType(), {}, false};
      part.content = ReadAll(*f, part.inMemory);
      if (part.inMemory) out.inMemory += part.content.size();
      out.files[name].push_back(std::move(part));
    }
  }
  return out;
}

// The names of the parts, from a pass of the scanner alone: the form is asked for these.
class Names : public form::MultipartScanner::Sink {
 public:
  std::set<std::string> names;
  core::Status OnPartBegin(form::PartHeader header) override {
    names.insert(std::move(header.name));
    return core::Ok();
  }
  core::Status OnPartData(std::string_view) override { return core::Ok(); }
  core::Status OnPartEnd() override { return core::Ok(); }
};

// Reads `body` as the body reader does; `declared` says whether its length is known.
core::Result<form::MultipartForm> ReadInPieces(std::string_view body,
                                               const std::vector<std::size_t>& cuts, bool declared,
                                               const form::FormLimits& limits) {
  auto reader = form::FormReader::New(
      kType, declared ? std::optional<std::uint64_t>(body.size()) : std::nullopt, limits);
  FUZZ_CHECK(reader.has_value(), "the form's Content-Type was refused");
  auto& r = **reader;
  auto apply = [&r] {
    const auto writes = r.TakeWrites();
    auto st = r.ApplyWrites(writes);
    FUZZ_CHECK(st.has_value(), "writing the temporary file failed");
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    std::string_view piece = body.substr(from, to - from);
    from = to;
    while (!piece.empty()) {
      const auto space = r.Buffer();
      FUZZ_CHECK(!space.empty(), "no room for body bytes before the body's end");
      const auto n = std::min(space.size(), piece.size());
      std::memcpy(space.data(), piece.data(), n);
      piece.remove_prefix(n);
      if (auto st = r.Commit(n); !st) return st.error();
      apply();
      const auto use = form::FormMemoryUse();
      FUZZ_CHECK(use.inUse + use.pooled <= use.budget, "the form memory budget was overdrawn");
    }
  }
  if (declared) {
    FUZZ_CHECK(r.Buffer().empty(), "room asked for past the declared length");
  } else {
    if (auto st = r.End(); !st) return st.error();
    apply();
  }
  return r.Finish();
}

// Content for a part: input bytes, or for a large part a run of bytes that differ by
// position, so a piece misplaced or lost on the way shows.
std::string Content(fuzz::Input& in) {
  const uint8_t sizePick = in.Byte();
  if (sizePick < 0xf0) return std::string(in.Until('\xff'));
  const std::size_t size = static_cast<std::size_t>(sizePick - 0xef) * 20000 + in.Byte();
  std::string out(size, '\0');
  std::uint32_t x = in.Byte() * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct Built {
  std::string body;
  std::vector<std::string> contents;
  std::vector<bool> isFile;
};

Built BuildForm(fuzz::Input& in) {
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  Built b;
  for (int n = 1 + in.Byte() % 8; n > 0 && !in.Empty(); --n) {
    std::string content = Content(in);
    if (const auto at = content.find(delimiter); at != std::string::npos) content.resize(at);
    const bool file = in.Byte() % 4 != 0;
    b.body += "--" + std::string(kBoundary) + "\r\n";
    b.body += "Content-Disposition: form-data; name=\"f" + std::to_string(b.contents.size()) +
              "\"" + (file ? "; filename=\"p.png\"\r\nContent-Type: image/png" : "") + "\r\n\r\n" +
              content + "\r\n";
    b.contents.push_back(std::move(content));
    b.isFile.push_back(file);
  }
  b.body += "--" + std::string(kBoundary) + "--\r\n";
  return b;
}

void CheckSame(const Outcome& a, const Outcome& b) {
  if (a.error != b.error)
    std::fprintf(stderr, "whole: \"%s\"\nin pieces: \"%s\"\n", a.error.c_str(), b.error.c_str());
  FUZZ_CHECK(a.ok == b.ok, "reading in pieces changed whether the form parses");
  FUZZ_CHECK(a.error == b.error, "reading in pieces changed the failure");
  FUZZ_CHECK(a.values == b.values, "reading in pieces changed a value");
  FUZZ_CHECK(a.files == b.files, "reading in pieces changed a file part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::size_t kMemoryLimits[] = {0, 1, 100, 4096, 70000, 1 << 20};
  static const std::size_t kBudgets[] = {0, 256 * 1024, 512 * 1024, 4 << 20};
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  form::FormLimits limits;
  limits.memoryLimit = kMemoryLimits[in.Byte() % 6];
  limits.parts.maxParts = 1 + in.Byte() % 16;
  limits.maxValueBytes = 1 + in.Byte() * 512;
  const std::size_t budget = kBudgets[in.Byte() % 4];
  const auto steering = in.Take(16);
  fuzz::Input steer(reinterpret_cast<const uint8_t*>(steering.data()), steering.size());

  Built built;
  const bool build = mode % 2 == 1;
  std::string body = build ? (built = BuildForm(in)).body : std::string(in.Rest());
  const bool declared = mode / 2 % 2 == 0;

  form::SetFormMemoryBudget(budget);
  const int descriptors = OpenDescriptors();
  {
    Names names;
    form::MultipartScanner scanner(kBoundary, limits.parts);
    (void)scanner.Scan(body, true, names);

    const auto whole = Collect(
        form::FormReader::ParseWhole(kBoundary, std::make_shared<const std::string>(body), limits),
        names.names);
    std::vector<std::vector<std::size_t>> cuts = {{}, fuzz::Cuts(steer, body.size(), 4099)};
    if (body.size() <= 512) cuts.push_back(fuzz::EveryByte(body.size()));
    for (const auto& at : cuts) {
      const auto read = Collect(ReadInPieces(body, at, declared, limits), names.names);
      CheckSame(whole, read);
      FUZZ_CHECK(read.inMemory <= limits.memoryLimit, "file content in memory past the limit");
    }

    if (build && built.contents.size() <= limits.parts.maxParts) {
      std::size_t valueBytes = 0;
      for (std::size_t i = 0; i < built.contents.size(); ++i)
        if (!built.isFile[i]) valueBytes += built.contents[i].size();
      if (valueBytes <= limits.maxValueBytes) {
        FUZZ_CHECK(whole.ok, "a well-formed form was refused");
        for (std::size_t i = 0; i < built.contents.size(); ++i) {
          const std::string name = "f" + std::to_string(i);
          if (built.isFile[i]) {
            const auto it = whole.files.find(name);
            FUZZ_CHECK(it != whole.files.end() && it->second.size() == 1 &&
                           it->second[0].content == built.contents[i],
                       "a file part differs from what was sent");
          } else {
            const auto it = whole.values.find(name);
            FUZZ_CHECK(it != whole.values.end() && it->second.size() == 1 &&
                           it->second[0] == built.contents[i],
                       "a value differs from what was sent");
          }
        }
      }
    }
  }
  FUZZ_CHECK(form::FormMemoryUse().inUse == 0, "budget still taken after the form was gone");
  FUZZ_CHECK(OpenDescriptors() == descriptors, "a descriptor outlived its form");
  return 0;
}
