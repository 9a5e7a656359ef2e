/*
 * Stands in for the request, the database, the logger and the storage, so that upload handlers run
 * entirely in memory. A test fills the request's form, sets failures through public fields and
 * hooks, runs a handler, then reads back the answer and the recorded calls. The writer's four
 * upload methods all end in Many or One, which run the during hook, note the stream, ask the fail
 * hook and then read the content. Writer and logger guard their records with a mutex and hand out
 * copies, so uploads may overlap.
 */
#pragma once
// Small fakes behind the controller's own interfaces: a request, a quiz store and an
// asset writer that records what it was asked to store.

#include "form/multipart_form.hpp"
#include "http/request_context.hpp"
#include "quiz_store/dal.hpp"
#include "quiz_store/quiz_repository.hpp"
#include "storage/asset_writer.hpp"
#include "support/logger.hpp"
#include "testlib/fake_request.hpp"

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quiz_files_test {

// Method and target stay those of putImages whichever handler a test calls, so a handler cannot
// tell its route from this request.
class FakeRequest final : public testlib::FakeRequestOf<http::RequestContext> {
 public:
  FakeRequest() : FakeRequestOf("/quiz/putImages") {}
  std::string_view Method() const override { return "PUT"; }
  std::string_view Target() const override { return "/quiz/putImages"; }
  const core::Context& Context() const override { return ctx_; }
  std::size_t Loop() const override { return kNoLoop; }
  // formError wins over whatever the form holds. The returned pointer refers to the member, so it
  // is valid as long as the request lives.
  core::Result<const form::MultipartForm*> Form() override {
    if (formError) return *formError;
    return &form;
  }
  void SetStatus(int s) override { status = s; }
  void SetBody(std::string b, std::string_view type) override {
    body = std::move(b);
    contentType = std::string(type);
  }
  void AddResponseHeader(std::string name, std::string value) override {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void SetFailureStatus(int, std::string_view) override {}
  // A body already set is kept. With an empty one, 200 gives "OK" and 424 gives "424".
  void SendStatus(int s) override {
    status = s;
    if (body.empty()) body = s == 200 ? "OK" : std::to_string(s);
  }

  form::MultipartForm form;
  std::optional<core::Error> formError;
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;

 private:
  core::Context ctx_ = core::Context::Background().WithCancel();
};

/// A file part held in memory.
inline form::FormFile MemoryPart(std::string field, std::string filename, std::string content) {
  // The size is taken first because the next line moves the content away.
  const std::size_t n = content.size();
  auto text = std::make_shared<const std::string>(std::move(content));
  // Taken once the string is in its final place and before text is moved into the part, which
  // leaves text null.
  const char* bytes = text->data();
  // The aliasing pointer points at the bytes but owns the whole string, so the content lives as
  // long as a copy of that pointer does.
  return form::FormFile(std::move(field), std::move(filename), "application/octet-stream",
                        std::shared_ptr<const char>(std::move(text), bytes), n);
}

/// A file part whose content cannot be opened (its temporary file's descriptor is bad).
inline form::FormFile BrokenPart(std::string field, std::string filename) {
  return form::FormFile(std::move(field), std::move(filename), "application/octet-stream",
                        std::make_shared<form::TempFile>(-1), 0, 3);
}

/// Keeps every record instead of writing it.
class RecordingLogger final : public support::Logger {
 public:
  struct Record {
    support::Level level;
    std::string msg;
    std::map<std::string, std::string> fields;
  };
  void Log(support::Level level, std::string_view msg, std::vector<support::Field> fields,
           std::source_location) override {
    Record r{level, std::string(msg), {}};
    // A repeated key keeps its last value, and the order of the fields is lost.
    for (auto& f : fields) r.fields[f.key] = f.value;
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

// Answers whatever id it is asked for with the same quiz. The arguments are noted before failure
// is looked at, so a failing lookup can still be checked, and failure stays set for later lookups.
class FakeQuizRepository final : public quiz_store::QuizRepository {
 public:
  boost::asio::awaitable<core::Result<quiz_store::Quiz>> GetQuizById(
      core::Context, std::string accountId, std::uint64_t quizId) override {
    lastAccount = accountId;
    lastQuizId = quizId;
    if (failure) co_return *failure;
    quiz_store::Quiz q;
    q.Id = quizId;
    q.AccountId = accountId;
    q.Qid = "3f2c1a9e-4b7d-4c1e-9a0b-123456789abc";
    co_return q;
  }
  std::optional<core::Error> failure;
  std::string lastAccount;
  std::optional<std::uint64_t> lastQuizId;
};

class FakeDal final : public quiz_store::DAL {
 public:
  core::Status Close(core::Context) override { return core::Ok(); }
  quiz_store::QuizRepository& QuizRepo() override { return repo; }
  boost::asio::awaitable<core::Status> Ping(core::Context) override { co_return core::Ok(); }
  PoolStats Stats() const override { return {}; }
  FakeQuizRepository repo;
};

/// Records each call with the content it read; optional hooks decide failures.
class FakeWriter final : public storage::AssetWriter {
 public:
  // Script and style have no name, so both maps hold them under the empty key. Sizes are what the
  // caller announced, kept apart from the bytes actually read.
  struct Call {
    std::string op;
    std::string qid;
    std::map<std::string, std::string> contents;  // name -> bytes read through the stream
    std::map<std::string, std::int64_t> sizes;
  };

  boost::asio::awaitable<std::vector<core::Error>> UploadImages(core::Context ctx, std::string qid,
                                                                storage::Files files,
                                                                storage::Sizes sizes) override {
    co_return co_await Many("images", ctx, std::move(qid), std::move(files), std::move(sizes));
  }
  boost::asio::awaitable<std::vector<core::Error>> UploadFonts(core::Context ctx, std::string qid,
                                                               storage::Files files,
                                                               storage::Sizes sizes) override {
    co_return co_await Many("fonts", ctx, std::move(qid), std::move(files), std::move(sizes));
  }
  boost::asio::awaitable<core::Status> UploadScript(
      core::Context ctx, std::string qid, std::shared_ptr<const support::ReadStream> stream,
      std::int64_t size) override {
    co_return co_await One("script", ctx, std::move(qid), std::move(stream), size);
  }
  boost::asio::awaitable<core::Status> UploadStyle(
      core::Context ctx, std::string qid, std::shared_ptr<const support::ReadStream> stream,
      std::int64_t size) override {
    co_return co_await One("style", ctx, std::move(qid), std::move(stream), size);
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  /// Streams the writer was handed; all must be closed once the handler has returned.
  std::vector<std::weak_ptr<const support::ReadStream>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  /// Failure for (op, name); empty name for script and style.
  std::function<std::optional<std::string>(const std::string& op, const std::string& name)> fail;
  /// Runs inside every call before it records; may suspend (to prove overlap).
  std::function<boost::asio::awaitable<void>(std::string op)> during;

 private:
  // ReadAt may give less than asked, hence the loop. An error or a zero read ends it and the
  // result is cut to what arrived: 5 bytes out of an announced 8 give a 5-byte string, not a
  // failure.
  static std::string ReadAll(const support::ReadStream& s) {
    std::string out(static_cast<std::size_t>(s.Size()), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = s.ReadAt(static_cast<std::int64_t>(got), std::span<char>(out).subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }
  std::optional<std::string> Fails(const std::string& op, const std::string& name) {
    return fail ? fail(op, name) : std::nullopt;
  }

  // A refused file adds an error and the loop goes on, so the call is recorded even when all its
  // files fail. With two files and one refused, contents has one entry and sizes still has two.
  boost::asio::awaitable<std::vector<core::Error>> Many(std::string op, core::Context,
                                                        std::string qid, storage::Files files,
                                                        storage::Sizes sizes) {
    // No lock is held here, so other calls can proceed while the hook is suspended. The hook must
    // not be replaced meanwhile: a lambda coroutine reads its captures from the stored function.
    if (during) co_await during(op);
    Call call{op, qid, {}, {sizes.begin(), sizes.end()}};
    std::vector<core::Error> errs;
    for (const auto& [name, stream] : files) {
      {
        std::lock_guard lock(mu_);
        // Stored as a weak pointer, so that noting a stream does not itself keep it open.
        seen_.push_back(stream);
      }
      if (auto f = Fails(op, name)) {
        errs.emplace_back(*f);
        continue;
      }
      call.contents[name] = ReadAll(*stream);
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    co_return errs;
  }

  boost::asio::awaitable<core::Status> One(std::string op, core::Context, std::string qid,
                                           std::shared_ptr<const support::ReadStream> stream,
                                           std::int64_t size) {
    if (during) co_await during(op);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(stream);
    }
    // Unlike in Many, a refusal returns before anything is recorded, so Calls() does not show it.
    if (auto f = Fails(op, "")) co_return core::Error(*f);
    Call call{op, qid, {{"", ReadAll(*stream)}}, {{"", size}}};
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    co_return core::Ok();
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::weak_ptr<const support::ReadStream>> seen_;
};

}  // namespace quiz_files_test
