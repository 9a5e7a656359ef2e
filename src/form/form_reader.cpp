#include "form/form_reader.hpp"

#include "form/gzip.hpp"
#include "form/header_params.hpp"
#include "support/ascii.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace form {

using support::EqualsIgnoreCase;
using support::TrimSpaces;
namespace {

// Room in the memory block for what surrounds file content: delimiters, part headers,
// values.
constexpr std::size_t kBlockSlack = 64 * 1024;
// The block's first size; it doubles from there. Also the budget's unit of reservation.
// A block that may grow must be a mapping of its own: a heap block does not grow.
constexpr std::size_t kFirstBlock = kMinPooledBlock;
// Reads once the block can grow no more: the per-request memory outside the budget. It
// must exceed what the scanner may leave unconsumed (a part header, a delimiter).
constexpr std::size_t kScratchSize = 64 * 1024;

std::size_t ScratchSize(const FormLimits& limits) {
  return std::max(kScratchSize, limits.parts.maxHeaderBytes + 4 * 1024);
}

core::Error Failure(std::string_view why) {
  return core::Error("multipart: " + std::string(why));
}

// Repeats `step(done)`, a pread or pwrite of the bytes from `done` on, until `size` bytes
// have moved; a failure names `what`, and `stalled` when a step moved nothing.
template <class Step>
core::Status TransferAll(std::size_t size, std::string_view what, std::string_view stalled,
                         Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Failure(std::string(what) + ": " +
                     (n < 0 ? std::string(std::strerror(errno)) : std::string(stalled)));
    done += static_cast<std::size_t>(n);
  }
  return core::Ok();
}

}  // namespace

core::Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto params = ParseHeaderParams(contentType);
  if (!params) return Failure("invalid Content-Type: " + params.error().Text());
  if (params->value != "multipart/form-data")
    return core::Error("request Content-Type isn't multipart/form-data");
  const auto boundary = params->Param("boundary");
  if (!boundary) return Failure("no boundary parameter in Content-Type");
  if (!MultipartScanner::ValidBoundary(*boundary)) return Failure("invalid boundary");
  return core::Result<std::string>(boost::system::in_place_value, std::string(*boundary));
}

core::Result<std::unique_ptr<FormReader>> FormReader::New(
    std::string_view contentType, std::optional<std::uint64_t> contentLength, FormLimits limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return boundary.error();
  // No memory is taken before body bytes arrive: Buffer() grows the block as they do.
  auto reader =
      std::unique_ptr<FormReader>(new FormReader(*boundary, limits, contentLength, nullptr));
  // Dropped contents need no block: the scratch buffer carries the scanner.
  reader->maxBlock_ = limits.dropContents ? 0 : limits.memoryLimit + kBlockSlack;
  if (contentLength)
    reader->maxBlock_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, reader->maxBlock_));
  return reader;
}

FormReader::FormReader(std::string_view boundary, FormLimits limits,
                       std::optional<std::uint64_t> contentLength,
                       std::shared_ptr<const std::string> body)
    : scanner_(boundary, limits.parts), limits_(limits), contentLength_(contentLength) {
  if (body) {
    blockSize_ = body->size();
    block_ = std::shared_ptr<const char>(body, body->data());
  }
}

FormReader::~FormReader() = default;

core::Result<MultipartForm> FormReader::ParseWhole(std::string_view boundary,
                                                   std::shared_ptr<const std::string> body,
                                                   FormLimits limits) {
  const auto size = body->size();
  FormReader reader(boundary, limits, size, std::move(body));
  reader.maxBlock_ = size;
  reader.whole_ = true;
  reader.filled_ = reader.received_ = size;
  auto used = reader.scanner_.Scan(std::string_view(reader.block_.get(), size), true, reader);
  if (!used) return used.error();
  return reader.Finish();
}

bool FormReader::Grow() {
  const std::size_t size = blockSize_;
  if (size >= maxBlock_) return false;
  std::size_t next = std::min(maxBlock_, std::max(kFirstBlock, 2 * size));
  // Where one more doubling would pass the largest block, take that now: the last step
  // would draw on the budget for twice the body to gain a little.
  if (next > maxBlock_ / 2) next = maxBlock_;
  if (!held_) {
    held_ = Block::Take(next);
    if (!held_) return false;
  } else if (!held_->Grow(next)) {
    return false;
  }
  // The bytes may have moved: nothing but offsets may point into the block across this.
  writable_ = held_->Data();
  blockSize_ = held_->Size();
  block_ = std::shared_ptr<const char>(held_, writable_);
  return true;
}

void FormReader::SwitchToScratch() {
  // What the scanner has not consumed yet moves on to the scratch buffer, and so does
  // everything read from now on.
  inScratch_ = true;
  scratch_.resize(ScratchSize(limits_));
  scratchFilled_ = filled_ - consumed_;
  if (scratchFilled_ > 0) std::memcpy(scratch_.data(), block_.get() + consumed_, scratchFilled_);
  scratchConsumed_ = 0;
}

bool FormReader::HasRoom() const {
  if (ended_ || (contentLength_ && received_ >= *contentLength_)) return true;
  return inScratch_ || filled_ < blockSize_;
}

std::span<char> FormReader::Buffer() {
  if (ended_ || (contentLength_ && received_ >= *contentLength_)) return {};
  const std::uint64_t remaining =
      contentLength_ ? *contentLength_ - received_ : std::numeric_limits<std::uint64_t>::max();
  if (!inScratch_) {
    if (filled_ < blockSize_ || Grow())
      return {writable_ + filled_,
              static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_ - filled_, remaining))};
    SwitchToScratch();
  }
  if (scratchConsumed_ > 0) {
    std::memmove(scratch_.data(), scratch_.data() + scratchConsumed_,
                 scratchFilled_ - scratchConsumed_);
    scratchFilled_ -= scratchConsumed_;
    scratchConsumed_ = 0;
  }
  return {scratch_.data() + scratchFilled_, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                scratch_.size() - scratchFilled_, remaining))};
}

core::Status FormReader::Scan(bool eof) {
  ReleaseWrittenValues();
  if (!inScratch_) {
    auto used =
        scanner_.Scan(std::string_view(block_.get() + consumed_, filled_ - consumed_), eof, *this);
    if (!used) return used.error();
    consumed_ += *used;
  } else {
    // Buffer() moves the unconsumed bytes to the front, but End() scans without asking
    // for room first: start past what the last scan consumed.
    auto used = scanner_.Scan(
        std::string_view(scratch_.data() + scratchConsumed_, scratchFilled_ - scratchConsumed_),
        eof, *this);
    if (!used) return used.error();
    scratchConsumed_ += *used;
  }
  return core::Ok();
}

core::Status FormReader::Commit(std::size_t n) {
  received_ += n;
  if (!inScratch_)
    filled_ += n;
  else
    scratchFilled_ += n;
  return Scan(contentLength_ && received_ >= *contentLength_);
}

core::Status FormReader::End() {
  if (contentLength_ || ended_) return core::Ok();
  ended_ = true;
  return Scan(true);
}

std::vector<FormReader::FileWrite> FormReader::TakeWrites() {
  return std::exchange(writes_, {});
}

core::Status FormReader::ApplyWrites(const std::vector<FileWrite>& writes) {
  if (writes.empty()) return core::Ok();
  if (!temp_) {
    auto file = TempFile::Create();
    if (!file) return file.error();
    temp_ = std::move(*file);
  }
  for (const auto& w : writes) {
    auto st = TransferAll(w.size, "write temporary file", "no progress", [&](std::size_t done) {
      return ::pwrite(temp_->Fd(), w.data + done, w.size - done,
                      static_cast<off_t>(w.offset + static_cast<std::int64_t>(done)));
    });
    if (!st) return st;
    CountSpilled(w.size);
  }
  return core::Ok();
}

bool FormReader::InBlock(const char* p) const {
  return block_ && p >= block_.get() && p < block_.get() + blockSize_;
}

void FormReader::QueueWrite(const char* data, std::size_t size) {
  if (size == 0) return;
  writes_.push_back(FileWrite{fileSize_, data, size});
  fileSize_ += static_cast<std::int64_t>(size);
}

core::Status FormReader::OnPartBegin(PartHeader header) {
  part_ = Part{};
  part_->header = std::move(header);
  return core::Ok();
}

core::Status FormReader::OnPartData(std::string_view data) {
  Part& part = *part_;
  if (part.header.ignored) return core::Ok();
  const auto n = data.size();
  if (!part.header.isFile) {
    valueBytes_ += n;
    if (valueBytes_ > limits_.maxValueBytes) return Failure("form values too large");
    if (limits_.dropContents) return core::Ok();
    return KeepValue(part, data);
  }
  if (limits_.dropContents) return core::Ok();
  if (!part.onDisk) {
    const bool contiguous = !part.started || data.data() == block_.get() + part.offset + part.size;
    if (InBlock(data.data()) && contiguous && (whole_ || memoryUsed_ + n <= limits_.memoryLimit)) {
      if (!part.started) part.offset = data.data() - block_.get();
      part.started = true;
      part.size += static_cast<std::int64_t>(n);
      if (!whole_) memoryUsed_ += n;
      return core::Ok();
    }
    // Too much for memory: the part so far and all the rest of it go to the file.
    const std::int64_t fileOffset = fileSize_;
    if (part.started) {
      KeepLeading(
          part, std::string_view(block_.get() + part.offset, static_cast<std::size_t>(part.size)));
      QueueWrite(block_.get() + part.offset, static_cast<std::size_t>(part.size));
      memoryUsed_ -= static_cast<std::size_t>(part.size);
    }
    part.onDisk = part.started = true;
    part.offset = fileOffset;
  }
  KeepLeading(part, data);
  QueueWrite(data.data(), n);
  part.size += static_cast<std::int64_t>(n);
  return core::Ok();
}

core::Status FormReader::KeepValue(Part& part, std::string_view data) {
  if (whole_) {
    part.value.append(data);  // the caller holds the body, and its memory
    return core::Ok();
  }
  if (!part.onDisk) {
    // The lease covers the text's capacity, grown here rather than by append, so what is
    // counted is what is held.
    const std::size_t needed = part.value.size() + data.size();
    const std::size_t capacity = part.value.capacity();
    if (!valueMemory_) valueMemory_ = std::make_shared<FormMemoryLease>();
    const std::size_t grown = needed <= capacity ? capacity : std::max(needed, 2 * capacity);
    if (valueMemory_->Reserve(grown - capacity)) {
      part.leased += grown - capacity;
      part.value.reserve(grown);
      part.value.append(data);
      return core::Ok();
    }
    // The budget is spent: the text so far and the rest of the part go to the file.
    spilledValues_ = true;
    part.onDisk = part.started = true;
    part.offset = fileSize_;
    auto held = std::make_shared<const std::string>(std::exchange(part.value, std::string()));
    QueueWrite(held->data(), held->size());
    part.size = static_cast<std::int64_t>(held->size());
    valuesBeingWritten_.emplace_back(std::move(held), std::exchange(part.leased, 0));
  }
  QueueWrite(data.data(), data.size());
  part.size += static_cast<std::int64_t>(data.size());
  return core::Ok();
}

void FormReader::ReleaseWrittenValues() {
  for (const auto& [text, leased] : valuesBeingWritten_) valueMemory_->Release(leased);
  valuesBeingWritten_.clear();
}

core::Status FormReader::LoadSpilledValues() {
  if (!scanner_.Finished()) return core::Ok();  // Finish reports the form's fault
  ReleaseWrittenValues();
  for (auto& part : done_) {
    if (part.header.ignored || part.header.isFile || !part.onDisk || part.loaded) continue;
    if (!temp_) return Failure("temporary file missing");
    const auto size = static_cast<std::size_t>(part.size);
    valueMemory_->Take(size);
    part.value.resize(size);
    auto st = TransferAll(size, "read temporary file", "file too short", [&](std::size_t done) {
      return ::pread(temp_->Fd(), part.value.data() + done, size - done,
                     static_cast<off_t>(part.offset + static_cast<std::int64_t>(done)));
    });
    if (!st) return st;
    part.loaded = true;
  }
  return core::Ok();
}

// The bytes are in memory now and will not be once written: the few a reader of the
// part needs to tell its kind stay beside it.
void FormReader::KeepLeading(Part& part, std::string_view data) {
  if (part.leading.size() >= support::kLeadingBytes) return;
  part.leading.append(data.substr(0, support::kLeadingBytes - part.leading.size()));
}

core::Status FormReader::OnPartEnd() {
  done_.push_back(std::move(*part_));
  part_.reset();
  return core::Ok();
}

core::Result<MultipartForm> FormReader::Finish() {
  if (!scanner_.Finished()) return Failure("unexpected end of body");
  MultipartForm form;
  if (limits_.dropContents) {
    done_.clear();
    return form;
  }
  if (auto st = LoadSpilledValues(); !st) return st.error();
  form.KeepValueMemory(valueMemory_);
  for (auto& part : done_) {
    if (part.header.ignored) continue;
    auto& h = part.header;
    if (!h.isFile) {
      form.AddValue(std::move(h.name), std::move(part.value));
    } else if (part.onDisk) {
      if (!temp_) return Failure("temporary file missing");
      form.AddFile(FormFile(std::move(h.name), std::move(h.filename), std::move(h.contentType),
                            temp_, part.offset, part.size, std::move(part.leading)));
    } else {
      form.AddFile(FormFile(
          std::move(h.name), std::move(h.filename), std::move(h.contentType),
          block_ ? std::shared_ptr<const char>(block_, block_.get() + part.offset) : nullptr,
          static_cast<std::size_t>(part.size)));
    }
  }
  done_.clear();
  return form;
}

core::Result<MultipartForm> ParseMultipartBody(std::string_view contentType,
                                               std::string_view contentEncoding,
                                               std::shared_ptr<const std::string> body,
                                               FormLimits limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return boundary.error();
  const auto encoding = TrimSpaces(contentEncoding);
  if (!encoding.empty()) {
    if (!EqualsIgnoreCase(encoding, "gzip"))
      return core::Error("unsupported Content-Encoding \"" + std::string(encoding) + "\"");
    auto inflated = Gunzip(*body, limits.maxDecodedBody);
    if (!inflated) return inflated.error();
    body = std::make_shared<const std::string>(std::move(*inflated));
  }
  return FormReader::ParseWhole(*boundary, std::move(body), limits);
}

}  // namespace form
