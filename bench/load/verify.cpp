/*
 * Reads expected objects back from the store and sorts each into verified, replaced, lost or
 * corrupt, and lists keys by prefix to count them or to find unconfirmed ones. Each public
 * function makes its own StoreClient, checks that it has a client, and blocks until the work on
 * its loops is done. Verification shares one atomic index among its coroutines, while each fills a
 * report of its own that is summed at the end. Listings follow the store's continuation tokens one
 * page at a time.
 */
#include "verify.hpp"

#include "storage/endpoint.hpp"
#include "storage/s3_client.hpp"

#include "core/event_loops.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace load {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kProblemsKept = 20;

// The store's client on an event loop of its own, for as long as this lives.
class StoreClient {
 public:
  // A failure does not throw: it leaves the client null and the reason in Error(), so callers must
  // test Client() before they use it.
  explicit StoreClient(const StoreAccess& store) : loops_(4) {
    auto endpoint = storage::ParseEndpoint(store.endpoint, false);
    if (!endpoint) {
      error_ = endpoint.error().Text();
      return;
    }
    storage::S3ClientOptions o;
    o.endpoint = *endpoint;
    o.accessKey = store.accessKey;
    o.secretKey = core::Secret(store.secretKey);
    auto made = storage::NewS3Client(o, loops_.Loops());
    if (!made)
      error_ = made.error().Text();
    else
      client_ = *made;
  }
  storage::S3Client* Client() const { return client_.get(); }
  const std::string& Error() const { return error_; }
  core::EventLoops& Loops() { return loops_; }

 private:
  core::EventLoops loops_;  // made first, gone last: the client runs on them
  std::shared_ptr<storage::S3Client> client_;
  std::string error_;
};

// One worker's results, written by that worker alone and so without a lock. Only the problem texts
// are capped; the counts go on.
struct WorkerReport {
  VerifyReport report;
  void Problem(std::string text) {
    if (report.problems.size() < kProblemsKept) report.problems.push_back(std::move(text));
  }
};

// Takes everything but its own locals by reference, so the caller must keep the arguments alive
// until the coroutine has ended.
asio::awaitable<void> VerifySome(storage::S3Client& client, const StoreAccess& store,
                                 const ContentPool& pool,
                                 const std::vector<ExpectedObject>& objects,
                                 std::atomic<std::size_t>& next, WorkerReport& out) {
  // Each index is handed out once, and a worker with quick objects simply takes more of them. With
  // 3 objects and 2 workers, 0, 1 and 2 are read, and drawing 3 and 4 ends the workers.
  for (std::size_t i = next++; i < objects.size(); i = next++) {
    const ExpectedObject& o = objects[i];
    storage::S3Request req;
    req.method = "GET";
    req.bucket = store.bucket;
    req.key = o.key;
    // The limit is 1 MiB above the largest body that may be there, leaving room for one longer
    // than was sent. With 2 MiB confirmed and a possible 5 MiB replacement it is 6 MiB.
    req.maxResponseBody = o.confirmed.size + (1 << 20);
    for (const Recipe& r : o.alsoPossible)
      req.maxResponseBody = std::max<std::size_t>(req.maxResponseBody, r.size + (1 << 20));
    auto got = co_await client.Send(core::Context::Background(), std::move(req));
    // Any error from Send counts as lost, and the object is not tried again.
    if (!got) {
      ++out.report.lost;
      out.Problem("lost " + o.key + ": " + got.error().Text());
      continue;
    }
    out.report.bytes += got->body.size();
    std::uint64_t differs = 0;
    if (pool.Matches(o.confirmed, got->body, differs)) {
      ++out.report.verified;
      continue;
    }
    bool later = false;
    for (const Recipe& r : o.alsoPossible) {
      std::uint64_t ignored = 0;
      // Uses its own offset, so that `differs` still tells where the body leaves the confirmed
      // bytes.
      later = later || pool.Matches(r, got->body, ignored);
    }
    if (later) {
      ++out.report.replaced;
      continue;
    }
    ++out.report.corrupt;
    // A first difference right at the body's end means that all stored bytes matched. Of 100 bytes
    // sent, 40 stored with `differs` 40 are truncated; with `differs` 12 they are only corrupt.
    if (got->body.size() < o.confirmed.size && differs == got->body.size()) ++out.report.truncated;
    out.Problem("corrupt " + o.key + ": " + std::to_string(got->body.size()) + " bytes stored, " +
                std::to_string(o.confirmed.size) + " sent, first difference at byte " +
                std::to_string(differs));
  }
}

}  // namespace

VerifyReport VerifyObjects(const StoreAccess& store, const ContentPool& pool,
                           const std::vector<ExpectedObject>& objects, int concurrency) {
  const auto start = std::chrono::steady_clock::now();
  StoreClient sc(store);
  VerifyReport total;
  if (!sc.Client()) {
    // Nothing could be read, so all objects count as lost rather than leaving a report of zeros.
    total.lost = objects.size();
    total.problems.push_back("no store client: " + sc.Error());
    return total;
  }
  std::atomic<std::size_t> next{0};
  // Sized once and not resized, since the coroutines hold references to its elements.
  // `concurrency` must be at least 1: with 0 nothing is read and every count stays 0.
  std::vector<WorkerReport> reports(static_cast<std::size_t>(concurrency));
  std::vector<std::future<void>> done;
  done.reserve(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i)
    done.push_back(
        sc.Loops().Spawn(i, VerifySome(*sc.Client(), store, pool, objects, next, reports[i])));
  // The reports may be read only after every worker has ended.
  for (auto& d : done) d.get();
  for (auto& r : reports) {
    total.verified += r.report.verified;
    total.replaced += r.report.replaced;
    total.lost += r.report.lost;
    total.corrupt += r.report.corrupt;
    total.truncated += r.report.truncated;
    total.bytes += r.report.bytes;
    for (auto& p : r.report.problems)
      if (total.problems.size() < kProblemsKept) total.problems.push_back(p);
  }
  total.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return total;
}

namespace {

// The text between the first `open` and `close` tags at or after `from`; `from` moves past it.
std::optional<std::string> Element(const std::string& xml, const std::string& tag,
                                   std::size_t& from) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const std::size_t start = xml.find(open, from);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = xml.find(close, start);
  if (end == std::string::npos) return std::nullopt;
  // Moved only on a match, past the closing tag, so repeated calls walk through a page's elements.
  from = end + close.size();
  return xml.substr(start + open.size(), end - start - open.size());
}

// Every key under `prefix`, page after page.
asio::awaitable<core::Result<std::vector<std::string>>> ListKeys(storage::S3Client& client,
                                                                 const StoreAccess& store,
                                                                 const std::string& prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    storage::S3Request req;
    req.method = "GET";
    req.bucket = store.bucket;
    req.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    req.maxResponseBody = 16 << 20;
    auto got = co_await client.Send(core::Context::Background(), std::move(req));
    if (!got) co_return got.error();
    for (std::size_t at = 0;;) {
      auto key = Element(got->body, "Key", at);
      if (!key) break;
      keys.push_back(std::move(*key));
    }
    // Both searches start again from the top, so the order of these elements in the page does not
    // matter.
    std::size_t at = 0;
    const auto truncated = Element(got->body, "IsTruncated", at);
    at = 0;
    const auto next = Element(got->body, "NextContinuationToken", at);
    // A missing or empty token ends the listing too: sending none would fetch the first page
    // again, without end.
    if (truncated != "true" || !next || next->empty()) co_return keys;
    token = *next;
  }
}

}  // namespace

std::optional<int> CountKeys(const StoreAccess& store, const std::string& prefix,
                             std::string& error) {
  StoreClient sc(store);
  if (!sc.Client()) {
    error = sc.Error();
    return std::nullopt;
  }
  auto keys = sc.Loops().Run(ListKeys(*sc.Client(), store, prefix));
  if (!keys) {
    error = keys.error().Text();
    return std::nullopt;
  }
  return static_cast<int>(keys->size());
}

StrayReport FindStrays(const StoreAccess& store, const std::vector<std::string>& prefixes,
                       const std::set<std::string>& confirmed) {
  StrayReport out;
  StoreClient sc(store);
  if (!sc.Client()) {
    out.error = sc.Error();
    return out;
  }
  for (const std::string& prefix : prefixes) {
    auto keys = sc.Loops().Run(ListKeys(*sc.Client(), store, prefix));
    if (!keys) {
      out.error = "listing " + prefix + ": " + keys.error().Text();
      // The first failed listing ends the search; the counts so far are kept beside the error.
      return out;
    }
    for (const std::string& key : *keys) {
      // Counted per prefix, so a key under two overlapping prefixes would count twice.
      ++out.listed;
      if (confirmed.contains(key)) continue;
      ++out.strays;
      if (out.examples.size() < kProblemsKept) out.examples.push_back(key);
    }
  }
  return out;
}

}  // namespace load
