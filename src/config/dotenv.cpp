/*
 * Parses .env text into name and value pairs and puts them into the process environment. The text
 * is first brought to "\n" line ends, then a Parser moves one cursor through it, entry by entry,
 * remembering the values so far so that later entries can refer to them. The first bad entry ends
 * the parse with its line number. Reading and applying are separate steps, so a file that turns
 * out invalid near its end has changed nothing in the environment.
 */
#include "config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace config {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsSpace(char c) {
  return IsBlank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsNameChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '.';
}
// Names that $NAME and ${NAME} may refer to.
bool IsReferenceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "a\r\nb" becomes "a\nb", also inside quoted values that span lines. A carriage return without a
// line feed after it is kept.
std::string NormalizeLineEnds(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out += content[i];
  }
  return out;
}

// Good for one Run, which moves the entries out. Between entries the cursor `i_` stands where the
// last value ended: at its line end, or at the start of the next line after a quoted value.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  core::Result<DotenvEntries> Run() {
    while (true) {
      SkipBlankLinesAndComments();
      if (i_ >= s_.size()) break;
      if (auto st = ParseEntry(); !st) return st.error();
    }
    return std::move(entries_);
  }

 private:
  core::Status ParseEntry() {
    // The word is a prefix only when a blank follows it, so "export=1" defines a variable named
    // "export".
    if (s_.compare(i_, 6, "export") == 0 && i_ + 6 < s_.size() && IsBlank(s_[i_ + 6])) {
      i_ += 6;
      SkipBlanks();
    }
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '=' && s_[i_] != ':' && !IsSpace(s_[i_])) ++i_;
    std::string name = s_.substr(start, i_ - start);
    // Blanks may stand between name and separator, but a line break may not: the name has to be
    // followed by '=' or ':' on its own line.
    SkipBlanks();
    if (i_ >= s_.size() || (s_[i_] != '=' && s_[i_] != ':'))
      return Fail(start, "no '=' or ':' after \"" + name + "\"");
    if (name.empty()) return Fail(start, "an entry without a name");
    for (char c : name)
      if (!IsNameChar(c)) return Fail(start, "invalid name \"" + name + "\"");
    ++i_;  // the separator
    std::size_t beforeBlanks = i_;
    SkipBlanks();
    // Remembered because the skipped blank decides whether a leading '#' starts a comment: "A= #x"
    // gives an empty value, "A=#x" gives "#x".
    bool blankBeforeValue = i_ > beforeBlanks;

    std::string value;
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      char quote = s_[i_];
      std::size_t open = i_;
      std::size_t close = FindClosingQuote(open);
      if (close == std::string::npos) return Fail(open, "a quoted value without its closing quote");
      std::string_view raw(s_.data() + open + 1, close - open - 1);
      value = quote == '\'' ? std::string(raw) : Expand(raw, true);
      i_ = close + 1;
      SkipToNextLine();  // whatever follows the closing quote on its line is not read
    } else {
      std::size_t eol = s_.find('\n', i_);
      if (eol == std::string::npos) eol = s_.size();
      std::string_view raw(s_.data() + i_, eol - i_);
      for (std::size_t k = 0; k < raw.size(); ++k) {
        // A '#' inside a word belongs to the value: "a#b #c" is cut at the second one and, once
        // trimmed, gives "a#b".
        bool afterBlank = k == 0 ? blankBeforeValue : IsBlank(raw[k - 1]);
        if (raw[k] == '#' && afterBlank) {
          raw = raw.substr(0, k);
          break;
        }
      }
      while (!raw.empty() && IsSpace(raw.back())) raw.remove_suffix(1);
      value = Expand(raw, false);
      i_ = eol;
    }
    // The value is later passed to setenv as a C string, which would end at the NUL and lose the
    // rest.
    if (value.find('\0') != std::string::npos)
      return Fail(start, "a NUL byte in the value of \"" + name + "\"");
    // Copied before the line below moves both strings away. A repeated name overwrites its earlier
    // value, so a reference sees the latest one above it.
    known_[name] = value;
    entries_.emplace_back(std::move(name), std::move(value));
    return core::Ok();
  }

  // The position of the quote closing the one at `open`; inside double quotes a
  // backslash escapes the next character.
  std::size_t FindClosingQuote(std::size_t open) const {
    char quote = s_[open];
    for (std::size_t k = open + 1; k < s_.size(); ++k) {
      if (quote == '"' && s_[k] == '\\') {
        // Together with the loop's own step this jumps over the escaped character, so \" does not
        // close the value. A backslash at the very end of the text runs past it and counts as
        // unclosed.
        ++k;
        continue;
      }
      if (s_[k] == quote) return k;
    }
    return std::string::npos;
  }

  // Escapes (double quotes only) and references in one pass, so that text produced by
  // one is never read again by the other.
  std::string Expand(std::string_view raw, bool doubleQuoted) const {
    std::string out;
    for (std::size_t k = 0; k < raw.size();) {
      char c = raw[k];
      if (c == '\\' && k + 1 < raw.size()) {
        char next = raw[k + 1];
        if (next == '$') {
          out += '$';  // the name after it is copied as written
        } else if (!doubleQuoted) {
          // Outside double quotes the backslash is ordinary text. One character is consumed, so
          // the next is still examined and may itself begin an escaped "$".
          out += '\\';
          ++k;
          continue;
        } else {
          // An escape other than \n and \r gives the bare character: \" is a quote, and \t is the
          // letter t.
          out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        }
        k += 2;
        continue;
      }
      if (c == '$') {
        bool braced = k + 1 < raw.size() && raw[k + 1] == '{';
        std::size_t nameStart = k + 1 + (braced ? 1 : 0);
        std::size_t nameEnd = nameStart;
        while (nameEnd < raw.size() && IsReferenceChar(raw[nameEnd])) ++nameEnd;
        bool closed = braced && nameEnd < raw.size() && raw[nameEnd] == '}';
        // Needs a name and, if a brace was opened, its closing one; otherwise the '$' is copied as
        // it stands, as in "${A-b}". Lower-case letters end a name, so "$Ab" is the value of A
        // followed by "b".
        if (nameEnd > nameStart && (!braced || closed)) {
          auto it = known_.find(std::string(raw.substr(nameStart, nameEnd - nameStart)));
          // A name not defined earlier in the file expands to nothing; the process environment is
          // not consulted.
          if (it != known_.end()) out += it->second;
          k = nameEnd + (braced ? 1 : 0);
          continue;
        }
      }
      out += c;
      ++k;
    }
    return out;
  }

  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  void SkipToNextLine() {
    std::size_t eol = s_.find('\n', i_);
    i_ = eol == std::string::npos ? s_.size() : eol + 1;
  }
  void SkipBlankLinesAndComments() {
    while (i_ < s_.size()) {
      if (IsSpace(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '#') {
        SkipToNextLine();
      } else {
        return;
      }
    }
  }

  core::Error Fail(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) line += s_[k] == '\n';
    return core::Error("line " + std::to_string(line) + ": " + what);
  }

  std::string s_;
  std::size_t i_ = 0;
  DotenvEntries entries_;
  std::map<std::string, std::string> known_;
};

}  // namespace

core::Result<DotenvEntries> ParseDotenv(std::string_view content) {
  return Parser(NormalizeLineEnds(content)).Run();
}

core::Result<DotenvEntries> ReadDotenvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error("cannot open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return core::Error("cannot read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto entries = ParseDotenv(content);
  if (!entries) return entries.error().Wrap(path);
  return entries;
}

void ApplyDotenv(const DotenvEntries& entries) {
  // Later entries of a name win within the file; the environment wins over the file.
  std::map<std::string, std::string> last;
  // Reduced to the last value per name beforehand, since setenv with overwrite 0 would otherwise
  // keep the first of a repeated name.
  for (const auto& [name, value] : entries) last[name] = value;
  for (const auto& [name, value] : last) ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace config
