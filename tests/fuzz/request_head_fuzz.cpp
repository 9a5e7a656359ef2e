// A request as the connection reads it: the head fed to Beast's parser through FeedHead in
// pieces cut at input-chosen places, checked by CheckRequestHead, then a chunked body
// through the chunked decoder, cut the same way. Properties:
//  - a head is accepted only when its first blank line ends within kHeaderLimit bytes,
//    and then exactly that much is consumed; once that many bytes came without one, the
//    head is refused;
//  - the cuts never change whether a head is accepted, nor what it holds;
//  - a head CheckRequestHead lets through has, for HTTP/1.1, exactly one Host field of
//    valid form; a Transfer-Encoding that is exactly "chunked", with the parser framing
//    the body chunked, and no Transfer-Encoding the parser would frame chunked; a
//    Content-Length of plain digits, which the parser reads as that length;
//  - a chunked body decodes to the same bytes whatever the cuts, the decoder never waits
//    for more while holding more than its line bound, and a body built from the input
//    decodes to what went in, or is refused exactly when a line passes its bound.

#include "fuzz_check.hpp"
#include "http/chunked_decoder.hpp"
#include "http/head_feed.hpp"
#include "http/request_head.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ----- oracles, written apart from the code under test -----

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}
bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool Digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool In(char c, const char* set) {
  return c != '\0' && std::strchr(set, c) != nullptr;
}

// uri-host [":" port] of RFC 3986, with the IP literal taken loosely: brackets around
// address characters.
bool HostForm(std::string_view v) {
  std::string_view port;
  bool hasPort = false;
  if (!v.empty() && v[0] == '[') {
    const auto close = v.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : v.substr(1, close - 1))
      if (!Alnum(c) && !In(c, "-._~!$&'()*+,;=:")) return false;
    const auto rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    const auto colon = v.rfind(':');
    std::string_view name = v;
    if (colon != std::string_view::npos) {
      name = v.substr(0, colon);
      port = v.substr(colon + 1);
      hasPort = true;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (name.size() - i < 3) return false;
        for (int k = 1; k <= 2; ++k)
          if (!Alnum(name[i + k]) || Lower(name[i + k]) > 'f') return false;
        i += 2;
      } else if (!Alnum(c) && !In(c, "-._~!$&'()*+,;=")) {
        return false;
      }
    }
  }
  return !hasPort || Digits(port);
}

std::optional<std::uint64_t> Decimal(std::string_view s) {
  if (s.empty() || !Digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A Content-Length value: a number, or a list repeating one number.
std::optional<std::uint64_t> LengthValue(std::string_view s) {
  std::optional<std::uint64_t> value;
  for (;;) {
    const auto comma = s.find(',');
    const auto item = Decimal(Trim(s.substr(0, comma)));
    if (!item || (value && *value != *item)) return std::nullopt;
    value = item;
    if (comma == std::string_view::npos) return value;
    s.remove_prefix(comma + 1);
  }
}

// ----- the head -----

struct Head {
  boost::system::error_code ec;  // need_more: the input ended inside the head
  std::size_t consumed = 0;
  unsigned version = 0;
  std::string method, target;
  Fields fields;
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// Reads a head from `stream` as the connection does: each piece is appended to the
// buffer and the buffer offered, until the head is complete, refused or the input ends.
Head ReadHead(std::string_view stream, const std::vector<std::size_t>& cuts) {
  http::HeadParser parser;
  parser.header_limit(http::kHeaderLimit);
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  Head out;
  out.ec = bhttp::error::need_more;
  std::size_t used = 0, from = 0;
  for (std::size_t i = 0; i <= cuts.size() && from < stream.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    const auto piece = stream.substr(from, to - from);
    std::memcpy(buffer.prepare(piece.size()).data(), piece.data(), piece.size());
    buffer.commit(piece.size());
    from = to;
    out.ec = http::FeedHead(parser, buffer, used);
    FUZZ_CHECK(used + buffer.size() == from, "head bytes lost or made up");
    FUZZ_CHECK(used <= http::kHeaderLimit, "the parser took more than the head limit");
    if (out.ec != bhttp::error::need_more) break;
  }
  out.consumed = used;
  if (out.ec) return out;
  FUZZ_CHECK(parser.is_header_done(), "a head reported complete is not");
  const auto& h = parser.get();
  out.version = h.version();
  out.method = std::string(h.method_string());
  out.target = std::string(h.target());
  for (const auto& f : h) out.fields.emplace_back(f.name_string(), f.value());
  out.chunked = parser.chunked();
  if (const auto length = parser.content_length()) out.length = *length;
  return out;
}

void CheckHeadLimit(std::string_view stream, const Head& head) {
  const auto blank = stream.find("\r\n\r\n");
  const bool endsInLimit = blank != std::string_view::npos && blank + 4 <= http::kHeaderLimit;
  if (!head.ec) {
    FUZZ_CHECK(endsInLimit, "a head longer than the limit was accepted");
    FUZZ_CHECK(head.consumed == blank + 4, "an accepted head does not end at its first blank line");
  }
  if (!endsInLimit && stream.size() >= http::kHeaderLimit)
    FUZZ_CHECK(head.ec && head.ec != bhttp::error::need_more,
               "a head past the limit is still waiting for more");
}

void CheckSameHead(const Head& a, const Head& b) {
  if (a.ec == bhttp::error::need_more || b.ec == bhttp::error::need_more) return;
  FUZZ_CHECK(!a.ec == !b.ec, "cutting the input changed whether the head is accepted");
  if (a.ec) return;
  FUZZ_CHECK(a.consumed == b.consumed && a.version == b.version && a.method == b.method &&
                 a.target == b.target && a.fields == b.fields && a.chunked == b.chunked &&
                 a.length == b.length,
             "cutting the input changed the head");
}

// What a head that CheckRequestHead let through must hold.
void CheckPassedHead(const Head& head) {
  int hosts = 0;
  bool hostOk = true, hasCoding = false;
  std::vector<std::string_view> codings, lengths;
  for (const auto& [name, value] : head.fields) {
    if (SameWord(name, "host")) {
      ++hosts;
      hostOk = hostOk && HostForm(Trim(value));
    } else if (SameWord(name, "transfer-encoding")) {
      hasCoding = true;
      std::string_view list = value;
      for (;;) {
        const auto comma = list.find(',');
        if (const auto item = Trim(list.substr(0, comma)); !item.empty()) codings.push_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (SameWord(name, "content-length")) {
      lengths.push_back(Trim(value));
    }
  }
  FUZZ_CHECK(hosts <= 1, "a head with two Host fields passed");
  if (head.version >= 11) FUZZ_CHECK(hosts == 1, "an HTTP/1.1 head without Host passed");
  FUZZ_CHECK(hostOk, "a Host field of invalid form passed");
  if (hasCoding) {
    FUZZ_CHECK(codings.size() == 1 && SameWord(codings[0], "chunked"),
               "a Transfer-Encoding other than chunked passed");
    FUZZ_CHECK(head.version >= 11, "a Transfer-Encoding in HTTP/1.0 passed");
    FUZZ_CHECK(lengths.empty(), "Transfer-Encoding and Content-Length together passed");
    FUZZ_CHECK(head.chunked, "a chunked head the parser does not frame as chunked");
  } else {
    FUZZ_CHECK(!head.chunked, "the parser frames chunked a head without Transfer-Encoding");
  }
  if (!lengths.empty()) {
    const auto value = LengthValue(lengths[0]);
    FUZZ_CHECK(value.has_value(), "a Content-Length that is not a number passed");
    for (auto other : lengths)
      FUZZ_CHECK(LengthValue(other) == value, "two different Content-Lengths passed");
    FUZZ_CHECK(head.length == value, "the parser's length is not the Content-Length");
  } else {
    FUZZ_CHECK(!head.length, "a length without Content-Length");
  }
}

// ----- the chunked body -----

struct Body {
  bool ok = true;
  int status = 0;
  std::string error;
  std::string data;
  std::size_t consumed = 0;
  bool done = false;
};

// Bytes the decoder may leave waiting for the rest of a line: a size line, or what is
// left of the trailer section and its closing blank line.
constexpr std::size_t kMostPending =
    std::max(http::ChunkedDecoder::kMaxLine, http::ChunkedDecoder::kMaxTrailer + 2);

// Decodes `body` as the connection does: the unconsumed bytes stay in front of the next
// piece, and the decoder is asked again until it needs more.
Body DecodeChunked(std::string_view body, const std::vector<std::size_t>& cuts) {
  http::ChunkedDecoder decoder;
  Body out;
  std::string pending;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && !decoder.Done(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    pending.append(body.substr(from, to - from));
    from = to;
    while (!decoder.Done()) {
      auto step = decoder.Next(pending);
      if (!step) {
        out.ok = false;
        out.status = decoder.RefusalStatus();
        out.error = step.error().Text();
        return out;
      }
      FUZZ_CHECK(step->consumed <= pending.size(), "the decoder used more than it was given");
      FUZZ_CHECK(step->data.size() <= step->consumed, "content beyond the bytes used");
      if (!step->data.empty())
        FUZZ_CHECK(step->data.data() >= pending.data() &&
                       step->data.data() + step->data.size() <= pending.data() + step->consumed,
                   "content outside the bytes used");
      if (step->consumed == 0) {
        FUZZ_CHECK(pending.size() <= kMostPending, "the decoder waits holding more than its bound");
        break;
      }
      out.data.append(step->data);
      out.consumed += step->consumed;
      pending.erase(0, step->consumed);
    }
  }
  out.done = decoder.Done();
  return out;
}

void CheckSameBody(const Body& a, const Body& b) {
  FUZZ_CHECK(a.ok == b.ok && a.status == b.status && a.error == b.error,
             "cutting the body changed its outcome");
  if (!a.ok) return;
  FUZZ_CHECK(a.data == b.data, "cutting the body changed its content");
  FUZZ_CHECK(a.done == b.done && a.consumed == b.consumed, "cutting the body changed its end");
}

struct BuiltBody {
  std::string wire;
  std::string content;
  bool lineTooLong = false;
  bool trailersTooLarge = false;
};

// Content from the input in chunks of input-chosen sizes, with extensions padded to
// around the line bound now and then, and trailer fields around their bound.
BuiltBody BuildChunked(fuzz::Input& in) {
  BuiltBody b;
  for (int n = in.Byte() % 6; n > 0; --n) {
    const auto piece = in.Take(in.Byte() % 40);
    const uint8_t style = in.Byte();
    char size[32];
    std::snprintf(size, sizeof size, style & 1 ? "%zX" : "%zx", piece.size());
    std::string line = std::string(style & 2 ? "00" : "") + size;
    if (style & 4) line += ";ext=\"v\"";
    if (style & 8) line += " ;x=" + std::string(4070 + in.Byte() % 40, 'e');
    line += "\r";
    // The bound counts the line up to its line feed.
    if (line.size() > http::ChunkedDecoder::kMaxLine) b.lineTooLong = true;
    b.wire += line + "\n";
    b.wire += piece;
    b.wire += "\r\n";
    b.content += piece;
    if (piece.empty()) return b;  // the last chunk; it was a size line of 0 anyway
  }
  b.wire += "0\r\n";
  std::size_t trailer = 0;
  for (int n = in.Byte() % 4; n > 0; --n) {
    const std::string field = "X-T: " + std::string(in.Byte() * 20, 't') + "\r\n";
    trailer += field.size();
    b.wire += field;
  }
  b.trailersTooLarge = trailer > http::ChunkedDecoder::kMaxTrailer;
  b.wire += "\r\n";
  return b;
}

// ----- a head built from the input -----

struct Choice {
  std::string_view field;
  int valid;  // 1 fine, 0 CheckRequestHead or the parser must refuse, -1 not predicted
};

enum FieldKind { kHost, kCoding, kLength, kExpect, kPad, kOther, kKinds };

constexpr Choice kHosts[] = {
    {"Host: x", 1},
    {"Host: example.com:80", 1},
    {"Host: [::1]:8080", 1},
    {"Host: 10.0.0.1", 1},
    {"Host:", 1},
    {"Host: h%41st", 1},
    {"Host: a b", 0},
    {"Host: x:y", 0},
    {"Host: [::1", 0},
    {"Host: %zz", 0},
    {"host:  X  ", 1},
    {"Host: []", 0},
};
constexpr Choice kCodings[] = {
    {"Transfer-Encoding: chunked", 1},       {"Transfer-Encoding: Chunked", 1},
    {"transfer-encoding:  chunked  ", 1},    {"Transfer-Encoding: gzip, chunked", 0},
    {"Transfer-Encoding: chunked, gzip", 0}, {"Transfer-Encoding: identity", 0},
    {"Transfer-Encoding: chunked,", -1},     {"Transfer-Encoding:", -1},
    {"Transfer-Encoding: ,chunked", -1},     {"Transfer-Encoding: chunked;q=1", 0},
    {"Transfer-Encoding: xchunked", 0},
};
constexpr Choice kLengths[] = {
    {"Content-Length: 0", 1},     {"Content-Length: 7", 1},
    {"Content-Length: 00012", 1}, {"Content-Length: -1", 0},
    {"Content-Length: 1 2", 0},   {"Content-Length: 0x10", 0},
    {"Content-Length:", 0},       {"Content-Length: 18446744073709551616", 0},
    {"Content-Length: 7, 7", 1},  {"Content-Length: 7, 8", 0},
};
constexpr Choice kExpects[] = {
    {"Expect: 100-continue", 1},
    {"Expect: 100-Continue", 1},
    {"Expect: something", 1},
    {"Expect:", 1},
};

template <std::size_t N>
Choice Pick(const Choice (&table)[N], uint8_t b) {
  return table[b % N];
}

struct BuiltHead {
  std::string wire;
  int valid = 1;  // as Choice::valid, for the whole head
  bool chunked = false;
  bool http11 = true;
};

BuiltHead BuildHead(fuzz::Input& in) {
  BuiltHead h;
  static constexpr std::string_view kMethods[] = {"PUT", "GET", "POST", "put", "OPTIONS"};
  h.http11 = in.Byte() % 4 != 0;
  h.wire = std::string(kMethods[in.Byte() % 5]) + " /quiz/putImages?x=1 HTTP/1." +
           (h.http11 ? "1" : "0") + "\r\n";
  int hosts = 0, codings = 0, lengths = 0;
  auto worst = [&h](int valid) {
    if (valid == 0 || h.valid == 0)
      h.valid = 0;
    else if (valid < 0)
      h.valid = -1;
  };
  for (int n = in.Byte() % 8; n > 0; --n) {
    const uint8_t kind = in.Byte() % kKinds, pick = in.Byte();
    Choice c{};
    std::string line;
    switch (kind) {
      case kHost:
        c = Pick(kHosts, pick);
        ++hosts;
        break;
      case kCoding:
        c = Pick(kCodings, pick);
        ++codings;
        if (c.valid != 0) h.chunked = true;
        break;
      case kLength:
        c = Pick(kLengths, pick);
        ++lengths;
        break;
      case kExpect:
        c = Pick(kExpects, pick);
        break;
      case kPad:
        // Around the head limit, so heads land on either side of it.
        line = "X-Pad: " + std::string(pick * 16 + in.Byte(), 'p');
        c = {line, 1};
        break;
      default: {
        // A field value from the input, without line breaks: this case is about values.
        line = "X-Any: ";
        for (char ch : in.Until('\xff'))
          if (ch != '\r' && ch != '\n') line += ch;
        c = {line, -1};
      }
    }
    worst(c.valid);
    h.wire += std::string(c.field) + "\r\n";
  }
  if (hosts > 1 || (h.http11 && hosts == 0) || (codings > 0 && lengths > 0) ||
      (codings > 0 && !h.http11))
    h.valid = 0;
  // Repeated fields of these kinds may agree or not: not predicted.
  if (codings > 1 || lengths > 1) worst(-1);
  h.wire += "\r\n";
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const auto steering = in.Take(24);
  fuzz::Input steer(reinterpret_cast<const uint8_t*>(steering.data()), steering.size());

  std::string stream;
  BuiltHead built;
  BuiltBody body;
  const bool build = mode % 2 == 1;
  if (build) {
    built = BuildHead(in);
    stream = built.wire;
    if (built.chunked) {
      body = BuildChunked(in);
      stream += body.wire;
    }
    stream += "GET /next HTTP/1.1\r\n";  // the next request on the connection
  } else {
    stream = std::string(in.Rest());
  }

  const Head whole = ReadHead(stream, {});
  CheckHeadLimit(stream, whole);
  std::vector<std::vector<std::size_t>> cuts = {fuzz::Cuts(steer, stream.size(), 600)};
  if (stream.size() <= 600) cuts.push_back(fuzz::EveryByte(stream.size()));
  for (const auto& at : cuts) {
    const Head cut = ReadHead(stream, at);
    CheckHeadLimit(stream, cut);
    CheckSameHead(whole, cut);
  }

  const bool passed = !whole.ec && http::CheckRequestHead(whole.version, whole.fields).has_value();
  if (passed) CheckPassedHead(whole);
  if (build) {
    const bool fits = built.wire.size() <= http::kHeaderLimit;
    // The parser reads fields as they come, so an invalid one may be refused first.
    if (!fits) FUZZ_CHECK(whole.ec && whole.ec != bhttp::error::need_more, "a long head passed");
    if (!fits && built.valid == 1)
      FUZZ_CHECK(whole.ec == bhttp::error::header_limit, "a long head not refused 431");
    if (fits && built.valid == 1) FUZZ_CHECK(passed, "a valid head was refused");
    if (built.valid == 0) FUZZ_CHECK(!passed, "an invalid head passed");
  }
  if (!passed || !whole.chunked) return 0;

  const std::string_view chunked = std::string_view(stream).substr(whole.consumed);
  const Body one = DecodeChunked(chunked, {});
  CheckSameBody(one, DecodeChunked(chunked, fuzz::Cuts(steer, chunked.size(), 200)));
  if (chunked.size() <= 600)
    CheckSameBody(one, DecodeChunked(chunked, fuzz::EveryByte(chunked.size())));
  if (build) {
    if (body.lineTooLong) {
      FUZZ_CHECK(!one.ok && one.status == 400, "a chunk line past its bound was not refused 400");
    } else if (body.trailersTooLarge) {
      FUZZ_CHECK(!one.ok && one.status == 431, "trailers past their bound were not refused 431");
    } else {
      FUZZ_CHECK(one.ok && one.done, "a well-formed chunked body was refused");
      FUZZ_CHECK(one.data == body.content, "a chunked body decoded to other bytes");
      FUZZ_CHECK(one.consumed == body.wire.size(), "the decoder did not stop at the body's end");
    }
  }
  return 0;
}
