#pragma once
// MultipartForm: a parsed multipart/form-data body. Value parts are kept as text; file
// parts keep their content in memory (shared with the streams opened over it) or in an
// unlinked temporary file that disappears with the last descriptor, so nothing is left
// on disk whichever way the request ends.

#include "core/error.hpp"
#include "form/form_memory.hpp"
#include "support/stream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace form {

/// An open, already unlinked temporary file; closed when the last owner lets go.
class TempFile {
 public:
  explicit TempFile(int fd) : fd_(fd) {}
  /// A new file in the system's temporary directory ($TMPDIR, else /tmp) that has no name
  /// from the start (O_TMPFILE) or loses it at once where that is not supported.
  static core::Result<std::shared_ptr<TempFile>> Create();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

class FormFile {
 public:
  /// Content held in memory: `length` bytes from `data`, which owns them.
  FormFile(std::string field, std::string filename, std::string contentType,
           std::shared_ptr<const char> data, std::size_t length);
  /// Content in a temporary file: `length` bytes from `offset`, the first of which
  /// (up to support::kLeadingBytes) the reader kept in `leading`.
  FormFile(std::string field, std::string filename, std::string contentType,
           std::shared_ptr<TempFile> file, std::int64_t offset, std::int64_t length,
           std::string leading = {});

  const std::string& Field() const { return field_; }
  /// The part's filename parameter without anything up to its last "/".
  const std::string& Filename() const { return filename_; }
  const std::string& ContentType() const { return contentType_; }
  /// The size the parser counted while reading the part.
  std::int64_t Size() const { return size_; }

  /// A new stream over the part's content, from its start.
  core::Result<std::unique_ptr<support::ReadStream>> Open() const;

 private:
  std::string field_;
  std::string filename_;
  std::string contentType_;
  std::int64_t size_;
  std::shared_ptr<const char> data_;
  std::shared_ptr<TempFile> file_;
  std::int64_t fileOffset_ = 0;
  std::string leading_;  // for content in the file
};

class MultipartForm {
 public:
  void AddValue(std::string field, std::string value);
  /// The budget the values' text holds; given back with the form.
  void KeepValueMemory(std::shared_ptr<FormMemoryLease> lease) { valueMemory_ = std::move(lease); }
  void AddFile(FormFile file);

  /// The values of value parts named `field`, in request order.
  std::vector<std::string_view> Values(std::string_view field) const;
  /// The file parts named `field`, in request order.
  std::vector<const FormFile*> Files(std::string_view field) const;

 private:
  std::shared_ptr<FormMemoryLease> valueMemory_;  // released after the text it counts
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FormFile> files_;
};

}  // namespace form
