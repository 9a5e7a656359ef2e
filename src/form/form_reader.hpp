#pragma once
// FormReader: a multipart/form-data body read straight into its final place while it
// arrives. Bytes land in one memory block where file parts stay and are shared with the
// streams opened over them. The block starts small and doubles as bytes arrive (in place:
// see Block), each step drawn from the process-wide form memory budget, up to the memory limit of
// file content plus room for part headers. Once the block can grow no more (limit reached, budget
// spent, or the file content in memory would pass the limit), content goes to the
// request's one unlinked temporary file instead, each file part at its own offset.
//
// Value parts are held as text, their memory drawn from the same budget; a value that finds
// the budget spent goes on to the temporary file as well and is read back once the body
// has ended (LoadSpilledValues).
//
// Writing the temporary file blocks, so the reader only lists the writes a scan asked
// for (TakeWrites) and the caller runs ApplyWrites where blocking is allowed; reading
// values back blocks too.

#include "core/error.hpp"
#include "form/block_pool.hpp"
#include "form/form_memory.hpp"
#include "form/limits.hpp"
#include "form/multipart_form.hpp"
#include "form/multipart_scanner.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace form {

struct FormLimits {
  MultipartLimits parts;
  std::size_t memoryLimit = kFormMemoryLimit;    ///< file content held in memory, in all
  std::size_t maxValueBytes = kMaxValueBytes;    ///< value parts, in all
  std::size_t maxDecodedBody = kMaxDecodedBody;  ///< a gzip body after decompression
  /// Parse the form but drop its parts' contents as they arrive: no block from the budget,
  /// no temporary file, and Finish gives a form without parts. For a body whose request is
  /// refused whatever it holds.
  bool dropContents = false;
};

/// The boundary of a multipart/form-data Content-Type, or why there is none.
core::Result<std::string> MultipartBoundary(std::string_view contentType);

class FormReader : private MultipartScanner::Sink {
 public:
  struct FileWrite {
    std::int64_t offset;
    const char* data;
    std::size_t size;
  };

  /// A reader for a body of `contentLength` bytes with this Content-Type; without a
  /// length the body ends with End().
  static core::Result<std::unique_ptr<FormReader>> New(std::string_view contentType,
                                                       std::optional<std::uint64_t> contentLength,
                                                       FormLimits limits = {});
  ~FormReader() override;

  /// Where the next body bytes go; empty once the whole body was committed. Call only
  /// after the writes of the previous Commit were applied: it may reuse their bytes.
  std::span<char> Buffer();
  /// Whether Buffer() answers without taking more memory (true once the body is
  /// complete): while not, wait for bytes before asking, so a client that sends nothing
  /// holds nothing.
  bool HasRoom() const;
  /// `n` bytes were stored at the start of Buffer(); scans them. A failure is the
  /// parser's reason.
  core::Status Commit(std::size_t n);
  /// The body of unknown length ended; scans what was held back. Its writes follow as
  /// after Commit.
  core::Status End();
  /// The temporary-file writes the last Commit asked for.
  std::vector<FileWrite> TakeWrites();
  /// Performs `writes`, creating the temporary file first if needed. Blocks.
  core::Status ApplyWrites(const std::vector<FileWrite>& writes);
  /// Whether value parts went to the temporary file: LoadSpilledValues must run before
  /// Finish, or Finish reads them back itself.
  bool HasSpilledValues() const { return spilledValues_; }
  /// Reads the values that went to the temporary file back into memory, once the whole
  /// body was committed and its writes applied. Their memory counts against the budget
  /// even past it: the handler needs their text. Blocks.
  core::Status LoadSpilledValues();
  /// The form, once the whole body was committed (and its writes applied).
  core::Result<MultipartForm> Finish();

  /// Parses a body held whole in memory; parts stay in `body`.
  static core::Result<MultipartForm> ParseWhole(std::string_view boundary,
                                                std::shared_ptr<const std::string> body,
                                                FormLimits limits = {});

 private:
  struct Part {
    PartHeader header;
    bool onDisk = false;
    bool started = false;
    std::int64_t offset = 0;  // in the memory block or in the temporary file
    std::int64_t size = 0;
    std::string value;       // a value part's text, unless onDisk and not yet read back
    bool loaded = false;     // an onDisk value part read back into `value`
    std::size_t leased = 0;  // of the value memory, for `value` while it is in memory
    std::string leading;     // a part on disk: its first bytes, as they went by
  };

  FormReader(std::string_view boundary, FormLimits limits,
             std::optional<std::uint64_t> contentLength, std::shared_ptr<const std::string> body);

  core::Status OnPartBegin(PartHeader header) override;
  core::Status OnPartData(std::string_view data) override;
  core::Status OnPartEnd() override;
  core::Status KeepValue(Part& part, std::string_view data);
  // Lets go of the value bytes whose writes were applied.
  void ReleaseWrittenValues();
  bool InBlock(const char* p) const;
  void QueueWrite(const char* data, std::size_t size);
  void KeepLeading(Part& part, std::string_view data);
  core::Status Scan(bool eof);
  // A larger block with the bytes so far, or false when there can be none.
  bool Grow();
  void SwitchToScratch();

  MultipartScanner scanner_;
  FormLimits limits_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  bool whole_ = false;  // parsing a body held in memory: no memory limit applies

  std::size_t maxBlock_ = 0;
  // The growing block (with the budget it holds), alive as long as a part kept in it.
  std::shared_ptr<Block> held_;
  // The bytes parts are kept in: held_'s while reading, a whole body's in ParseWhole.
  std::shared_ptr<const char> block_;
  std::size_t blockSize_ = 0;
  char* writable_ = nullptr;  // held_'s bytes while the body is being read into it
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
  bool inScratch_ = false;
  std::string scratch_;
  std::size_t scratchFilled_ = 0;
  std::size_t scratchConsumed_ = 0;

  std::size_t memoryUsed_ = 0;
  std::size_t valueBytes_ = 0;
  std::optional<Part> part_;
  std::vector<Part> done_;
  std::vector<FileWrite> writes_;
  std::int64_t fileSize_ = 0;
  std::shared_ptr<TempFile> temp_;

  // The memory of value parts' text; the form holds it with the values.
  std::shared_ptr<FormMemoryLease> valueMemory_;
  // Value text moved out of memory, kept until its queued writes were applied,
  // and the memory it holds of the lease.
  std::vector<std::pair<std::shared_ptr<const std::string>, std::size_t>> valuesBeingWritten_;
  bool spilledValues_ = false;
};

/// The form of a body held in memory (a request without a body parses an empty one): gzip
/// is inflated first, up to the decoded-body limit; any other encoding fails.
core::Result<MultipartForm> ParseMultipartBody(std::string_view contentType,
                                               std::string_view contentEncoding,
                                               std::shared_ptr<const std::string> body,
                                               FormLimits limits = {});

}  // namespace form
