/*
 * Splits a multipart/form-data body into parts with a state machine that carries over from one
 * Scan call to the next. A first delimiter, or one found after a skipped preamble, leads to a
 * header block, then to content, and back to headers until the closing delimiter. Classify decides
 * whether a boundary match really is a delimiter, and ParseHeaderBlock builds the PartHeader that
 * the sink gets before the part's data. Only the state and the part count are kept, so the caller
 * must present unconsumed bytes again. An error from the sink ends the scan and is passed on.
 */
#include "form/multipart_scanner.hpp"

#include "form/header_params.hpp"
#include "support/ascii.hpp"

namespace form {

using support::EqualsIgnoreCase;
using support::TrimSpaces;
namespace {

// Transport padding allowed between a delimiter and its line end.
constexpr std::size_t kMaxPadding = 256;

core::Error Malformed(std::string_view why) {
  return core::Error("multipart: " + std::string(why));
}
core::Error UnexpectedEnd() {
  return Malformed("unexpected end of body");
}

}  // namespace

// Nothing accepted here contains a CR or LF, so the only line break in delimiter_ is the one at
// its front. A space may stand inside, as in "a b", but not at the end.
bool MultipartScanner::ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  constexpr std::string_view kExtra = "'()+_,-./:=? ";
  for (char c : b) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

MultipartScanner::MultipartScanner(std::string_view boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {}

// `pos` is just past a delimiter candidate; on kNext and kClose it is moved past the
// delimiter line.
MultipartScanner::Delimiter MultipartScanner::Classify(std::string_view in,
                                                       std::size_t& pos) const {
  if (pos >= in.size()) return Delimiter::kNeedMore;
  const char c = in[pos];
  if (c == '-') {
    if (pos + 1 >= in.size()) return Delimiter::kNeedMore;
    if (in[pos + 1] != '-') return Delimiter::kNot;
    pos += 2;
    return Delimiter::kClose;
  }
  // With boundary "abc", the text "--abcd" arrives here at 'd' and is ordinary content. After a
  // blank or a CR the answer can no longer be kNot: the line ends in CRLF or the form is refused.
  if (c != ' ' && c != '\t' && c != '\r') return Delimiter::kNot;
  std::size_t k = pos;
  while (k < in.size() && (in[k] == ' ' || in[k] == '\t')) {
    // The 257th blank is refused, so padding cannot keep the scanner asking for more input.
    if (k - pos >= kMaxPadding) return Delimiter::kMalformed;
    ++k;
  }
  if (k + 1 >= in.size()) return Delimiter::kNeedMore;
  if (in[k] != '\r' || in[k + 1] != '\n') return Delimiter::kMalformed;
  pos = k + 2;
  return Delimiter::kNext;
}

core::Result<PartHeader> MultipartScanner::ParseHeaderBlock(std::string_view block) const {
  std::string disposition, contentType;
  bool haveDisposition = false, haveType = false;
  std::size_t fields = 0;
  std::string* last = nullptr;
  std::string scratch;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    // The line is not empty, so front() has a character to read: Scan cuts the block before its
    // first blank line and passes an empty block when the headers open with one.
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation line
      if (!last) return Malformed("malformed part header line");
      *last += ' ';
      *last += TrimSpaces(line);
      continue;
    }
    if (++fields > limits_.maxHeaderFields) return Malformed("too many part header fields");
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
      return Malformed("malformed part header line");
    const auto name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return Malformed("malformed part header line");
    const auto value = TrimSpaces(line.substr(colon + 1));
    // Other fields, and repeats of the two kept ones, send their continuation lines to scratch, so
    // folded text is not added to a value it does not belong to.
    last = &scratch;
    if (!haveDisposition && EqualsIgnoreCase(name, "Content-Disposition")) {
      haveDisposition = true;
      disposition = value;
      last = &disposition;
    } else if (!haveType && EqualsIgnoreCase(name, "Content-Type")) {
      haveType = true;
      contentType = value;
      last = &contentType;
    } else {
      scratch.clear();
    }
  }
  PartHeader header;
  header.contentType = std::move(contentType);
  // Lines end only at CRLF, so a bare CR or LF is left inside a value; in a
  // Content-Disposition (a quoted file name, say) it makes the form malformed rather
  // than the part one to skip, which would drop a file without a word.
  if (disposition.find_first_of("\r\n") != std::string::npos)
    return Malformed("line break inside the Content-Disposition header");
  // A part that is not a named form-data part is skipped, not refused.
  auto params = ParseHeaderParams(disposition);
  if (!params || params->value != "form-data") return header;
  const auto name = params->Param("name");
  if (!name || name->empty()) return header;
  header.ignored = false;
  header.name = *name;
  // An empty filename leaves isFile false, which makes the part a value.
  if (const auto filename = params->Param("filename"); filename && !filename->empty()) {
    header.isFile = true;
    // "a/b.txt" becomes "b.txt"; a name ending in "/" leaves filename empty with isFile still
    // true.
    const auto slash = filename->rfind('/');
    header.filename = slash == std::string_view::npos ? *filename : filename->substr(slash + 1);
  }
  return header;
}

core::Result<std::size_t> MultipartScanner::Scan(std::string_view in, bool eof, Sink& sink) {
  std::size_t pos = 0;
  const std::string_view dash = std::string_view(delimiter_).substr(2);
  // At eof the loop runs even with no bytes left, so a body that stops before its closing
  // delimiter, or is empty, ends in an error and not in success.
  while (pos < in.size() || (eof && state_ != State::kEpilogue)) {
    switch (state_) {
      case State::kStart: {
        // The first delimiter may open the body without a preceding line break.
        if (in.size() - pos < dash.size()) {
          if (eof) return UnexpectedEnd();
          return pos;
        }
        if (in.substr(pos, dash.size()) != dash) {
          state_ = State::kPreamble;
          break;
        }
        std::size_t next = pos + dash.size();
        switch (Classify(in, next)) {
          case Delimiter::kNeedMore:
            if (eof) return UnexpectedEnd();
            return pos;
          case Delimiter::kNot:
            state_ = State::kPreamble;
            break;
          case Delimiter::kNext:
            pos = next;
            state_ = State::kHeaders;
            break;
          case Delimiter::kClose:
            pos = next;
            state_ = State::kEpilogue;
            break;
          case Delimiter::kMalformed:
            return Malformed("malformed delimiter line");
        }
        break;
      }
      case State::kPreamble:
      case State::kData: {
        const bool data = state_ == State::kData;
        const auto found = in.find(delimiter_, pos);
        if (found == std::string_view::npos) {
          // Keep what could be the start of a delimiter.
          const std::size_t keep = std::min(in.size() - pos, delimiter_.size() - 1);
          // With boundary "abc" the delimiter has 7 bytes and up to 6 are held back: of 100 bytes
          // without a match, 94 are consumed.
          const std::size_t end = in.size() - keep;
          if (data && end > pos)
            if (auto st = sink.OnPartData(in.substr(pos, end - pos)); !st) return st.error();
          pos = end;
          if (eof) return UnexpectedEnd();
          return pos;
        }
        std::size_t next = found + delimiter_.size();
        const auto kind = Classify(in, next);
        if (kind == Delimiter::kMalformed) return Malformed("malformed delimiter line");
        // A false match gives up only its CR as content. The search then resumes one byte further
        // on, so it does not find the same match again.
        const std::size_t contentEnd = kind == Delimiter::kNot ? found + 1 : found;
        if (data && contentEnd > pos)
          if (auto st = sink.OnPartData(in.substr(pos, contentEnd - pos)); !st) return st.error();
        pos = contentEnd;
        // The content before the candidate is already delivered and pos is on its CR, so the next
        // call matches the whole delimiter again.
        if (kind == Delimiter::kNeedMore) {
          if (eof) return UnexpectedEnd();
          return pos;
        }
        if (kind == Delimiter::kNot) break;
        if (data)
          if (auto st = sink.OnPartEnd(); !st) return st.error();
        pos = next;
        state_ = kind == Delimiter::kNext ? State::kHeaders : State::kEpilogue;
        break;
      }
      case State::kHeaders: {
        const auto rest = in.substr(pos);
        std::size_t blockEnd, next;
        // A part without header fields starts with the blank line itself; the search for a double
        // line break would run on into its content.
        if (rest.size() >= 2 && rest.substr(0, 2) == "\r\n") {
          blockEnd = 0;
          next = 2;
        } else if (const auto end = rest.find("\r\n\r\n"); end != std::string_view::npos) {
          blockEnd = end;
          next = end + 4;
        } else {
          // Checked before the end of the block is in sight, so the caller need not gather an
          // endless header.
          if (rest.size() > limits_.maxHeaderBytes) return Malformed("part header too large");
          if (eof) return UnexpectedEnd();
          return pos;
        }
        if (next > limits_.maxHeaderBytes) return Malformed("part header too large");
        // Parts that turn out to be ignored count as well.
        if (++parts_ > limits_.maxParts)
          return Malformed("too many parts (more than " + std::to_string(limits_.maxParts) + ")");
        auto header = ParseHeaderBlock(rest.substr(0, blockEnd));
        if (!header) return header.error();
        if (auto st = sink.OnPartBegin(std::move(*header)); !st) return st.error();
        pos += next;
        state_ = State::kData;
        break;
      }
      case State::kEpilogue:
        return in.size();  // whatever follows the closing delimiter is ignored
    }
  }
  return pos;
}

}  // namespace form
