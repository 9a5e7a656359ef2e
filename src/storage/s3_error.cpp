/*
 * Turns the status and body of a failed answer into an error text, and tells whether a status or
 * code merits another try. ParseErrorDocument checks the root element and then pulls three fields
 * out by plain text search, with no XML parser behind it; AnswerFailure picks the text from what
 * was found. The retry checks take a bare status or code and do not depend on that path. No state
 * is kept between calls.
 */
#include "storage/s3_error.hpp"

#include <array>

namespace storage {

namespace {

// One pass from left to right, so decoded text is not decoded again: "&amp;lt;" gives "&lt;".
// Unknown names are copied through as they stand.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // The ';' may be at most 10 characters after the '&'; in "&#x10FFFF;" it is 9 after. Otherwise
    // the '&' is plain text and scanning goes on right behind it.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    if (name == "amp")
      out.push_back('&');
    else if (name == "lt")
      out.push_back('<');
    else if (name == "gt")
      out.push_back('>');
    else if (name == "quot")
      out.push_back('"');
    else if (name == "apos")
      out.push_back('\'');
    else if (!name.empty() && name[0] == '#') {
      unsigned long cp = 0;
      try {
        cp = name.size() > 1 && (name[1] == 'x' || name[1] == 'X')
                 ? std::stoul(std::string(name.substr(2)), nullptr, 16)
                 : std::stoul(std::string(name.substr(1)), nullptr, 10);
      } catch (...) {
        cp = 0;
      }
      // 0 also stands for a number stoul could not read or hold; such a reference is copied
      // unchanged, like one above U+10FFFF.
      if (cp == 0 || cp > 0x10ffff) {
        out.append(s.substr(i, semi - i + 1));
      } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        // UTF-8 in two bytes: "&#233;" is 0xE9, so 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Lands on the ';', which the loop's own increment then steps over.
    i = semi;
  }
  return out;
}

}  // namespace

std::optional<std::string> XmlElementText(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  std::size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    const std::size_t after = pos + open.size();
    if (after >= xml.size()) return std::nullopt;
    const char c = xml[after];
    if (c == '/' && after + 1 < xml.size() && xml[after + 1] == '>') return std::string();
    if (c != '>' && c != ' ') {  // a longer name with the same start
      pos = after;
      continue;
    }
    const std::size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    // A self-closing tag with attributes; the bare "<Region/>" was caught above.
    if (xml[gt - 1] == '/') return std::string();
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t end = xml.find(close, gt + 1);
    // An element never closed counts as absent, whereas an empty one gives an empty string.
    if (end == std::string_view::npos) return std::nullopt;
    return DecodeEntities(xml.substr(gt + 1, end - gt - 1));
  }
  return std::nullopt;
}

bool IsErrorDocument(std::string_view body) {
  std::size_t pos = 0;
  // Skips the XML declaration and white space to the root element.
  while (pos < body.size()) {
    pos = body.find('<', pos);
    if (pos == std::string_view::npos) return false;
    if (body.substr(pos, 2) == "<?" || body.substr(pos, 2) == "<!") {
      pos = body.find('>', pos);
      if (pos == std::string_view::npos) return false;
      continue;
    }
    // Six characters take in the one after the name, so "<Error xmlns=...>" passes and "<Errors>"
    // does not.
    const std::string_view root = body.substr(pos + 1, 6);
    return root == "Error>" || root == "Error " || root == "Error/";
  }
  return false;
}

ErrorDocument ParseErrorDocument(std::string_view body) {
  ErrorDocument doc;
  // Without this check, a success body that happens to hold a <Code> or <Message> element would
  // fill the fields.
  if (!IsErrorDocument(body)) return doc;
  doc.code = XmlElementText(body, "Code").value_or("");
  doc.message = XmlElementText(body, "Message").value_or("");
  doc.region = XmlElementText(body, "Region").value_or("");
  return doc;
}

core::Error AnswerFailure(int status, const ErrorDocument& doc) {
  // A body refused as damaged is named by its code whatever the message says: that is
  // what tells an operator the bytes changed on their way, not the request's form.
  if (IsPayloadRefusal(doc.code)) {
    std::string text = "the store refused the payload as damaged: " + doc.code;
    if (!doc.message.empty()) text += " (" + doc.message + ")";
    return core::Error(text);
  }
  if (!doc.message.empty()) return core::Error(doc.message);
  if (!doc.code.empty()) {
    return core::Error("the store refused the request: " + doc.code + " (status " +
                       std::to_string(status) + ")");
  }
  return core::Error("the store answered with status " + std::to_string(status));
}

bool IsPayloadRefusal(std::string_view code) {
  return code == "BadDigest" || code == "XAmzContentSHA256Mismatch";
}

bool IsRetryableStatus(int status) {
  // Listed one by one, not as a range: 501, for example, falls to the default and is not repeated.
  switch (status) {
    case 429:
    case 499:
    case 500:
    case 502:
    case 503:
    case 504:
    case 520:
      return true;
    default:
      return false;
  }
}

bool IsRetryableCode(std::string_view code) {
  // The size must equal the number of entries. A larger one would pad the array with empty views,
  // and the empty code of a body that is no error document would then match as retryable.
  static constexpr std::array<std::string_view, 13> kCodes = {
      "SlowDown",
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "RequestThrottled",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "ProvisionedThroughputExceededException",
      "InternalError",
      "ServiceUnavailable",
      "RequestTimeout",
  };
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace storage
