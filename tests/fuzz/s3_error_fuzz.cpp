// The store's XML answers on any bytes: the error document, the region of a location
// document and the failure text made of them. Whatever is read must be text that was in
// the body (entities decoded), a found element really opens with its tag, and a
// document built from input text must give that text back.

#include "fuzz_check.hpp"
#include "storage/s3_error.hpp"

#include <string>

namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    const std::string_view body = in.Rest();
    const auto doc = storage::ParseErrorDocument(body);
    if (!storage::IsErrorDocument(body)) {
      FUZZ_CHECK(doc.code.empty() && doc.message.empty() && doc.region.empty(),
                 "fields read from a body that is not an error document");
    }
    for (const char* tag : {"Code", "Message", "Region", "LocationConstraint", "UploadId"}) {
      const auto text = storage::XmlElementText(body, tag);
      if (text) {
        FUZZ_CHECK(body.find("<" + std::string(tag)) != std::string_view::npos,
                   "an element found without its tag");
        FUZZ_CHECK(text->size() <= body.size(), "an element longer than the body");
      }
    }
    const auto failure = storage::AnswerFailure(200 + mode, doc);
    FUZZ_CHECK(!failure.Text().empty(), "an answer failure without a text");
    if (!doc.message.empty()) FUZZ_CHECK(failure.Text() == doc.message, "the message was not used");
    (void)storage::IsRetryableCode(doc.code);
    return 0;
  }
  // A document of the store's shape around input text.
  const std::string code(in.Until('\n'));
  const std::string message(in.Rest());
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                           Escaped(code) + "</Code><Message>" + Escaped(message) +
                           "</Message><Region>eu-1</Region></Error>";
  const auto doc = storage::ParseErrorDocument(body);
  FUZZ_CHECK(doc.code == code, "the code did not read back");
  FUZZ_CHECK(doc.message == message, "the message did not read back");
  FUZZ_CHECK(doc.region == "eu-1", "the region did not read back");
  const std::string location =
      "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + Escaped(code) +
      "</LocationConstraint>";
  FUZZ_CHECK(storage::XmlElementText(location, "LocationConstraint") == code,
             "a location did not read back");
  return 0;
}
