#include "http/request_body.hpp"

#include "form/form_reader.hpp"
#include "form/gzip.hpp"
#include "form/header_params.hpp"
#include "http/chunked_decoder.hpp"
#include "http/limits.hpp"
#include "http/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <optional>

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

// Runs `fn` (returning core::Status) on `pool` and resumes the coroutine on its own
// executor afterwards.
template <class Fn>
asio::awaitable<core::Status> RunBlocking(asio::thread_pool& pool, Fn fn) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(core::Status)>(
      [&pool](auto handler, Fn fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler),
                          work = std::move(work)]() mutable {
          core::Status st = fn();
          auto ex = work.get_executor();
          asio::dispatch(ex, [st = std::move(st), handler = std::move(handler)]() mutable {
            std::move(handler)(std::move(st));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Writes what the reader's last scan asked for to its temporary file, off this thread.
asio::awaitable<core::Status> ApplyPending(ServerState& state, form::FormReader& reader) {
  auto writes = reader.TakeWrites();
  if (writes.empty()) co_return core::Ok();
  // Only pointers cross into the pool job: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.
  const auto* pending = &writes;
  form::FormReader* target = &reader;
  auto st = co_await RunBlocking(state.blocking,
                                 [target, pending] { return target->ApplyWrites(*pending); });
  co_return st;
}

// Reads back the values the reader wrote to its temporary file, off this thread.
asio::awaitable<core::Status> LoadSpilledValues(ServerState& state, form::FormReader& reader) {
  if (!reader.HasSpilledValues()) co_return core::Ok();
  form::FormReader* target = &reader;
  auto st = co_await RunBlocking(state.blocking, [target] { return target->LoadSpilledValues(); });
  co_return st;
}

form::FormLimits ServerFormLimits(const BodyFraming& framing) {
  form::FormLimits limits;
  limits.dropContents = framing.dropContents;
  return limits;
}

BodyOutcome Refused(int status, std::string reason) {
  return BodyOutcome{BodyOutcome::kRefused, status, std::move(reason)};
}

// Out of descriptors, the same upload may be stored a moment later.
BodyOutcome StoreFailed(const core::Error& failure) {
  return BodyOutcome{BodyOutcome::kStoreFailed, failure.Is(core::ErrorKind::kExhausted) ? 503 : 500,
                     failure.Text()};
}

// A form of declared length without an encoding: socket reads land in the reader's own
// memory, and a form fault is the server's answer.
asio::awaitable<BodyOutcome> ReadDeclaredForm(ServerState& state, Connection& conn,
                                              beast::flat_buffer& buffer, form::FormReader& reader,
                                              ServerRequest& request) {
  for (;;) {
    if (buffer.size() == 0 && !reader.HasRoom()) {
      // The reader would take memory: only for bytes that came, so they land in the
      // connection's own buffer first (the head's: the reads after go to the block).
      conn.ExpectWithin(state.limits.body);
      auto [ec, got] = co_await conn.socket.async_read_some(buffer.prepare(kHeadReadChunk), kTuple);
      if (ec) co_return BodyOutcome{BodyOutcome::kDisconnected};
      buffer.commit(got);
    }
    const auto space = reader.Buffer();
    if (space.empty()) break;
    std::size_t n;
    if (buffer.size() > 0) {
      n = std::min(space.size(), buffer.size());
      std::memcpy(space.data(), buffer.data().data(), n);
      buffer.consume(n);
    } else {
      conn.ExpectWithin(state.limits.body);
      auto [ec, got] =
          co_await conn.socket.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
      if (ec) co_return BodyOutcome{BodyOutcome::kDisconnected};
      n = got;
    }
    if (auto st = reader.Commit(n); !st) co_return Refused(400, st.error().Text());
    conn.Expect(Connection::Clock::time_point::max());  // our own wait, not the client's
    if (auto st = co_await ApplyPending(state, reader); !st) co_return StoreFailed(st.error());
  }
  if (auto st = co_await LoadSpilledValues(state, reader); !st)
    co_return BodyOutcome{BodyOutcome::kStoreFailed, 500, st.error().Text()};
  auto form = reader.Finish();
  if (!form) co_return Refused(400, form.error().Text());
  request.SetParsedForm(std::move(*form));
  co_return BodyOutcome{};
}

// Decoded body bytes on their way into a form. A form fault here is not the server's
// answer: it is kept for the handler, as the body is read on to its end. Decoding faults
// win over form faults, as they would if the whole body were decoded before parsing.
class FormFeed {
 public:
  FormFeed(ServerState& state, std::unique_ptr<form::FormReader> reader,
           std::optional<core::Error> failure, bool gzip)
      : state_(state), reader_(std::move(reader)), formError_(std::move(failure)) {
    if (gzip) gzip_.emplace(form::kMaxDecodedBody);
  }

  asio::awaitable<void> Put(std::string_view piece) {
    if (!reader_ || gzipError_ || storeError_) co_return;
    if (!gzip_) {
      while (!piece.empty() && !formError_ && !storeError_) {
        const auto space = reader_->Buffer();
        const auto n = std::min(space.size(), piece.size());
        std::memcpy(space.data(), piece.data(), n);
        piece.remove_prefix(n);
        co_await Commit(n);
      }
      co_return;
    }
    for (;;) {
      const bool parsing = !formError_;
      if (!parsing && sink_.empty()) sink_.resize(kReadChunk);
      const std::span<char> space = parsing ? reader_->Buffer() : std::span<char>(sink_);
      auto n = gzip_->Inflate(piece, space);
      if (!n) {
        gzipError_ = n.error();
        co_return;
      }
      if (parsing && *n > 0) {
        co_await Commit(*n);
        if (storeError_) co_return;
      }
      if (piece.empty() && *n < space.size()) co_return;
    }
  }

  // The body ended; leaves the form or why there is none with `request`.
  asio::awaitable<void> End(ServerRequest& request) {
    if (reader_ && !gzipError_ && !storeError_ && gzip_) {
      if (auto st = gzip_->Finish(); !st) gzipError_ = st.error();
    }
    if (reader_ && !gzipError_ && !storeError_ && !formError_) {
      if (auto st = reader_->End(); !st) {
        formError_ = st.error();
      } else if (auto applied = co_await ApplyPending(state_, *reader_); !applied) {
        storeError_ = applied.error();
      } else if (auto loaded = co_await LoadSpilledValues(state_, *reader_); !loaded) {
        storeError_ = loaded.error();
      } else if (auto form = reader_->Finish(); !form) {
        formError_ = form.error();
      } else {
        request.SetParsedForm(std::move(*form));
      }
    }
    if (gzipError_)
      request.SetFormFailure(*gzipError_);
    else if (formError_)
      request.SetFormFailure(*formError_);
  }

  const std::optional<core::Error>& StoreError() const { return storeError_; }

 private:
  asio::awaitable<void> Commit(std::size_t n) {
    if (auto st = reader_->Commit(n); !st) {
      formError_ = st.error();
      co_return;
    }
    if (auto st = co_await ApplyPending(state_, *reader_); !st) storeError_ = st.error();
  }

  ServerState& state_;
  std::unique_ptr<form::FormReader> reader_;  // none: the body is read only to be dropped
  std::optional<form::GzipDecoder> gzip_;
  std::optional<core::Error> formError_;
  std::optional<core::Error> gzipError_;
  std::optional<core::Error> storeError_;
  std::string sink_;  // decoded bytes past a form fault, inflated only to find gzip faults
};

std::string_view Front(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

asio::awaitable<BodyOutcome> ReadRequestBody(ServerState& state, Connection& conn,
                                             beast::flat_buffer& buffer, const BodyFraming& framing,
                                             ServerRequest& request) {
  const auto encoding = TrimSpaces(framing.contentEncoding);
  const bool isForm = form::LeadingValue(framing.contentType) == "multipart/form-data";
  std::optional<std::uint64_t> length;
  if (!framing.chunked && encoding.empty()) length = framing.length;
  auto reader = form::FormReader::New(framing.contentType, length, ServerFormLimits(framing));
  if (!framing.chunked && framing.contentEncoding.empty() && isForm) {
    if (!reader) co_return Refused(400, reader.error().Text());
    auto outcome = co_await ReadDeclaredForm(state, conn, buffer, **reader, request);
    outcome.bytes = framing.length;
    co_return outcome;
  }

  // Which fault the handler will see when there can be no form, in the order a body held
  // whole would find them: the Content-Type, then the encoding.
  std::optional<core::Error> failure;
  std::unique_ptr<form::FormReader> form;
  const bool gzip = !encoding.empty() && EqualsIgnoreCase(encoding, "gzip");
  if (!reader)
    failure = reader.error();
  else if (!encoding.empty() && !gzip)
    failure = core::Error("unsupported Content-Encoding \"" + std::string(encoding) + "\"");
  else
    form = std::move(*reader);
  FormFeed feed(state, std::move(form), std::move(failure), gzip);

  ChunkedDecoder chunks;
  std::uint64_t remaining = framing.length;
  std::uint64_t total = 0;
  for (;;) {
    std::string_view piece;
    std::size_t used = 0;
    if (framing.chunked) {
      if (chunks.Done()) break;
      auto step = chunks.Next(Front(buffer));
      if (!step) co_return Refused(chunks.RefusalStatus(), step.error().Text());
      // A size line that takes the body past the limit is refused at once, as a declared
      // length is, rather than once the data it announces has come.
      if (total + step->data.size() + chunks.ChunkRemaining() > kBodyLimit)
        co_return Refused(413, "Request Entity Too Large");
      piece = step->data;
      used = step->consumed;
    } else {
      if (remaining == 0) break;
      piece = Front(buffer).substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size())));
      used = piece.size();
      remaining -= used;
    }
    if (used == 0) {
      conn.ExpectWithin(state.limits.body);
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kReadChunk), kTuple);
      if (ec) co_return BodyOutcome{BodyOutcome::kDisconnected};
      buffer.commit(n);
      conn.Expect(Connection::Clock::time_point::max());  // our own waits, not the client's
      continue;
    }
    total += piece.size();
    if (total > kBodyLimit) co_return Refused(413, "Request Entity Too Large");
    if (!piece.empty()) co_await feed.Put(piece);
    if (feed.StoreError()) co_return StoreFailed(*feed.StoreError());
    buffer.consume(used);
  }
  co_await feed.End(request);
  if (feed.StoreError()) co_return StoreFailed(*feed.StoreError());
  co_return BodyOutcome{BodyOutcome::kRead, 0, {}, total};
}

}  // namespace http
