#pragma once
// SqlText: the text of one statement as an executor is handed it, with the hash under
// which a connection finds the statement it prepared for that text.
//
// A text fixed for the life of the process (a constant of the query set) is made once
// with Fixed(): handing it to a run then copies a pointer and two numbers, where a
// std::string would be copied and its few hundred bytes hashed again at every run. Any
// other text is owned, and hashed once when it is made. The hash only narrows the search:
// a connection compares the whole text before it reuses a prepared statement, so two
// different texts never share one, whatever their hashes.

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace quiz_store {

class SqlText {
 public:
  // Implicit, so that a statement may be handed over as the text it is.
  SqlText(std::string text)  // NOLINT(google-explicit-constructor)
      : owned_(std::move(text)), size_(owned_.size()), hash_(HashOf(owned_)) {}
  SqlText(const char* text)  // NOLINT(google-explicit-constructor)
      : SqlText(std::string(text)) {}

  /// A text that stays in place, unchanged, for as long as the process runs (a string
  /// literal): it is neither copied nor hashed again.
  static SqlText Fixed(const char* text) { return SqlText(text, std::strlen(text)); }

  std::string_view View() const { return {CStr(), size_}; }
  /// The text with its terminating NUL, as libpq takes it.
  const char* CStr() const { return fixed_ != nullptr ? fixed_ : owned_.c_str(); }
  std::size_t Hash() const { return hash_; }

  static std::size_t HashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

 private:
  SqlText(const char* fixed, std::size_t size)
      : fixed_(fixed), size_(size), hash_(HashOf({fixed, size})) {}

  std::string owned_;
  const char* fixed_ = nullptr;  // the fixed text, or null when owned_ holds it
  std::size_t size_ = 0;
  std::size_t hash_ = 0;
};

}  // namespace quiz_store
