/*
 * Holds the values and files of a form and opens file parts for reading. A FormFile refers either
 * to bytes in memory or to a range of a TempFile, and Open chooses by whether file_ is set. Shared
 * pointers keep that storage alive while a FormFile refers to it. MultipartForm keeps entries in
 * the order they were added and finds them by scanning.
 */
#include "form/multipart_form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace form {

// The file has no name by now, so closing its last descriptor also frees its disk space.
TempFile::~TempFile() {
  ::close(fd_);
}

core::Result<std::shared_ptr<TempFile>> TempFile::Create() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = (env && *env) ? env : "/tmp";
  // O_EXCL: the file can never be given a name later, so nothing can outlive the request.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // These errors can mean that the kernel or the file system lacks O_TMPFILE, so a named file is
  // tried instead; others, such as EMFILE, go straight to the error below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string path = dir + "/quiz-assets-upload-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so path must be writable and
    // afterwards names the file to unlink.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  // The text may reach the client: it names no local path.
  if (fd < 0)
    return core::Error(errno == EMFILE || errno == ENFILE ? core::ErrorKind::kExhausted
                                                          : core::ErrorKind::kFailure,
                       std::string("multipart: create temporary file: ") + std::strerror(errno));
  return std::make_shared<TempFile>(fd);
}

FormFile::FormFile(std::string field, std::string filename, std::string contentType,
                   std::shared_ptr<const char> data, std::size_t length)
    : field_(std::move(field)),
      filename_(std::move(filename)),
      contentType_(std::move(contentType)),
      size_(static_cast<std::int64_t>(length)),
      data_(std::move(data)) {}

FormFile::FormFile(std::string field, std::string filename, std::string contentType,
                   std::shared_ptr<TempFile> file, std::int64_t offset, std::int64_t length,
                   std::string leading)
    : field_(std::move(field)),
      filename_(std::move(filename)),
      contentType_(std::move(contentType)),
      size_(length),
      file_(std::move(file)),
      fileOffset_(offset),
      leading_(std::move(leading)) {}

core::Result<std::unique_ptr<support::ReadStream>> FormFile::Open() const {
  // Held in memory unless it is in the temporary file; an empty part read while no form
  // memory could be had holds no bytes at all.
  if (!file_) {
    return std::unique_ptr<support::ReadStream>(
        std::make_unique<support::MemoryStream>(data_, static_cast<std::size_t>(size_)));
  }
  auto stream = support::FileStream::Open(file_->Fd(), fileOffset_, size_, leading_);
  if (!stream) return stream.error();
  return std::unique_ptr<support::ReadStream>(std::move(*stream));
}

void MultipartForm::AddValue(std::string field, std::string value) {
  values_.emplace_back(std::move(field), std::move(value));
}

void MultipartForm::AddFile(FormFile file) {
  files_.push_back(std::move(file));
}

// The views point into values_, so a later AddValue may invalidate them. A field that is absent
// gives an empty vector.
std::vector<std::string_view> MultipartForm::Values(std::string_view field) const {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : values_)
    if (name == field) out.push_back(value);
  return out;
}

// The pointers refer to elements of files_, which a later AddFile may move.
std::vector<const FormFile*> MultipartForm::Files(std::string_view field) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files_)
    if (f.Field() == field) out.push_back(&f);
  return out;
}

}  // namespace form
