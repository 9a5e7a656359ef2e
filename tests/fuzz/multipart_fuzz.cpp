// The multipart scanner fed the same body in pieces cut at input-chosen places, with the
// bytes it leaves unconsumed presented again as its contract asks. Whatever the cuts,
// the parts (headers and content) and the outcome must be those of a single pass; for a
// form built from the input, every part's content must come out exactly as it went in.

#include "form/multipart_scanner.hpp"
#include "fuzz_check.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace {

// Turns one fuzz input into limits, cut places and a body, scans that body in several passes and
// compares the results. The front bytes are taken first, and what remains is either the body
// itself or raw material for BuildForm. Each pass of ScanInPieces starts a fresh scanner, whose
// callbacks Recorder writes into an Outcome. The uncut pass is the reference: CheckSame holds the
// cut passes to it, and for a built form it is also held to the contents and filenames that
// BuildForm noted down.
constexpr std::string_view kBoundary = "b0undary";

struct Part {
  form::PartHeader header;
  std::string content;
  bool ended = false;
};

struct Outcome {
  std::vector<Part> parts;
  bool ok = true;
  std::string error;
  bool finished = false;
};

class Recorder : public form::MultipartScanner::Sink {
 public:
  explicit Recorder(Outcome& out) : out_(out) {}
  core::Status OnPartBegin(form::PartHeader header) override {
    FUZZ_CHECK(out_.parts.empty() || out_.parts.back().ended, "a part begins inside another");
    out_.parts.push_back({std::move(header), {}, false});
    return core::Ok();
  }
  core::Status OnPartData(std::string_view data) override {
    FUZZ_CHECK(!out_.parts.empty() && !out_.parts.back().ended, "content outside a part");
    FUZZ_CHECK(!data.empty(), "an empty content piece");
    // Copied, because the view may point into the pending buffer, which is erased from after the
    // scan.
    out_.parts.back().content += data;
    return core::Ok();
  }
  core::Status OnPartEnd() override {
    FUZZ_CHECK(!out_.parts.empty() && !out_.parts.back().ended, "a part ends twice");
    out_.parts.back().ended = true;
    return core::Ok();
  }

 private:
  // Not owned: the Outcome has to outlive the recorder, so ScanInPieces declares it first.
  Outcome& out_;
};

// Scans `body` cut before each offset in `cuts` (ascending), the last piece with eof.
Outcome ScanInPieces(std::string_view body, const std::vector<std::size_t>& cuts,
                     const form::MultipartLimits& limits) {
  Outcome out;
  Recorder sink(out);
  form::MultipartScanner scanner(kBoundary, limits);
  std::string pending;
  std::size_t from = 0;
  // One round more than there are cuts, the last one with eof. A 10-byte body with cuts {3, 7} is
  // given as bytes 0-2, 3-6 and 7-9; with no cuts, or an empty body, the single round is already
  // the eof one.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    const bool eof = i == cuts.size();
    pending.append(body.substr(from, to - from));
    from = to;
    auto used = scanner.Scan(pending, eof, sink);
    if (!used) {
      out.ok = false;
      out.error = used.error().Text();
      return out;
    }
    FUZZ_CHECK(*used <= pending.size(), "consumed more than was given");
    // Only the consumed bytes go. The rest stays at the front, so the next piece lands right
    // behind it and the scanner sees unbroken text.
    pending.erase(0, *used);
  }
  out.finished = scanner.Finished();
  FUZZ_CHECK(out.finished, "a successful scan at the end of the body did not finish the form");
  return out;
}

void CheckSame(const Outcome& whole, const Outcome& cut) {
  FUZZ_CHECK(whole.ok == cut.ok, "cutting the body changed whether it parses");
  FUZZ_CHECK(whole.error == cut.error, "cutting the body changed the failure");
  // After a refusal only the error text has to agree; parts recorded up to that point are not
  // compared.
  if (!whole.ok) return;
  FUZZ_CHECK(whole.parts.size() == cut.parts.size(), "cutting the body changed the parts");
  for (std::size_t i = 0; i < whole.parts.size(); ++i) {
    const auto &a = whole.parts[i], &b = cut.parts[i];
    FUZZ_CHECK(a.content == b.content, "cutting the body changed a part's content");
    FUZZ_CHECK(a.header.name == b.header.name && a.header.filename == b.header.filename &&
                   a.header.isFile == b.header.isFile && a.header.ignored == b.header.ignored &&
                   a.header.contentType == b.header.contentType,
               "cutting the body changed a part's header");
    FUZZ_CHECK(a.ended && b.ended, "a part of a finished form did not end");
  }
}

// A well-formed form of up to eight parts whose contents come from the input, cut
// short where they would hold the delimiter itself.
std::string BuildForm(fuzz::Input& in, std::vector<std::string>& contents,
                      std::vector<std::string>& filenames) {
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  std::string body;
  // An input already used up gives no parts, just the closing delimiter, and the harness expects
  // that form to be accepted too.
  for (int n = 1 + in.Byte() % 8; n > 0 && !in.Empty(); --n) {
    std::string content(in.Until('\xff'));
    if (const auto at = content.find(delimiter); at != std::string::npos) content.resize(at);
    std::string filename;
    // At most 11 bytes, filtered so that no quote, slash or line break can alter the header: a/b"c
    // becomes abc.
    for (char c : in.Take(in.Byte() % 12))
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_') filename += c;
    body += "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"f" + std::to_string(contents.size()) + "\"";
    if (!filename.empty()) body += "; filename=\"dir/" + filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
    contents.push_back(std::move(content));
    // Stored even when empty, so that both vectors keep the same index as the parts.
    filenames.push_back(std::move(filename));
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

}  // namespace

// Byte 0 is the mode, bytes 1 to 3 the limits, the next 16 the steering, and the body starts at
// byte 20.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  form::MultipartLimits limits;
  limits.maxParts = 1 + in.Byte() % 16;
  // From 128 to 1148. The longest header line BuildForm writes has 69 characters, below even the
  // smallest value.
  limits.maxHeaderBytes = 128 + in.Byte() * 4;
  limits.maxHeaderFields = 1 + in.Byte() % 8;
  // Sixteen bytes are just what Cuts can use: one for the count and up to 15 steps.
  const auto steering = in.Take(16);
  fuzz::Input steer(reinterpret_cast<const uint8_t*>(steering.data()), steering.size());

  std::vector<std::string> contents, filenames;
  const std::string body =
      mode % 2 == 0 ? std::string(in.Rest()) : BuildForm(in, contents, filenames);

  const Outcome whole = ScanInPieces(body, {}, limits);
  if (body.size() <= 512)
    CheckSame(whole, ScanInPieces(body, fuzz::EveryByte(body.size()), limits));
  // Steering bytes 2, 4, 30 mean two cuts with steps 1 + 4 and 1 + 30 % 23, so at offsets 5 and
  // 13.
  CheckSame(whole, ScanInPieces(body, fuzz::Cuts(steer, body.size(), 23), limits));

  // BuildForm makes up to eight parts while maxParts may be as low as 1, so a form over the limit
  // is only held to the same outcome under every cut.
  if (mode % 2 == 1 && contents.size() <= limits.maxParts) {
    FUZZ_CHECK(whole.ok, "a well-formed form was refused");
    FUZZ_CHECK(whole.parts.size() == contents.size(), "a part of a well-formed form was lost");
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const auto& part = whole.parts[i];
      FUZZ_CHECK(part.content == contents[i], "a part's content differs from what was sent");
      FUZZ_CHECK(part.header.name == "f" + std::to_string(i), "a part's name differs");
      FUZZ_CHECK(part.header.isFile == !filenames[i].empty(), "a file part was not seen as one");
      // The body carried dir/ before the name, while filenames holds it without, so equality means
      // the folder was dropped.
      FUZZ_CHECK(part.header.filename == filenames[i], "a file name kept its folder or changed");
    }
  }
  return 0;
}
