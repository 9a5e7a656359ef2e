#include "storage/s3_client.hpp"

#include "core/answer_time.hpp"
#include "core/asio_context.hpp"
#include "core/duration_text.hpp"
#include "core/on_loops.hpp"
#include "core/per_loop.hpp"
#include "core/task_group.hpp"
#include "metrics/registry.hpp"
#include "storage/http_transport.hpp"
#include "storage/object_key.hpp"
#include "storage/outgoing_body.hpp"
#include "storage/s3_error.hpp"
#include "storage/s3_metrics.hpp"
#include "storage/sigv4.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <random>

namespace storage {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Location queries are signed for this region, because the bucket's own is not known yet at that
// point.
constexpr std::string_view kDiscoveryRegion = "us-east-1";
constexpr std::string_view kService = "s3";
// An abort must go out even when the upload failed because its context ended.
constexpr auto kAbortTimeout = std::chrono::seconds(30);

// Picks a random delay between 0 and a ceiling that doubles with each repetition up to `cap`, so
// that clients failing together do not all return together. With a base of 100 ms and a cap of
// 1000 ms, repetition 3 draws from 0 to 400 ms and repetition 5 from 0 to 1000 ms, not 1600.
// `repetition` starts at 1; 0 would make the shift negative.
std::chrono::milliseconds BackoffDelay(int repetition, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap) {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The limit keeps a long run of repetitions from shifting the base out of its 64 bits.
  const int shift = std::min(repetition - 1, 20);
  const auto ceiling = std::min<std::int64_t>(cap.count(), base.count() << shift);
  std::uniform_int_distribution<std::int64_t> pick(0, std::max<std::int64_t>(ceiling, 0));
  return std::chrono::milliseconds(pick(rng));
}

// S3 reports its oldest region as an empty constraint and may still report "EU" for eu-west-1;
// other values are region names already.
std::string RegionOf(std::string_view locationConstraint) {
  if (locationConstraint.empty()) return "us-east-1";
  if (locationConstraint == "EU") return "eu-west-1";
  return std::string(locationConstraint);
}

// The request as it goes out once: signed for one region at one instant.
struct Prepared {
  WireRequest http;
  std::unique_ptr<OutgoingBody> body;
};

// Shared by the part uploads of one multipart upload, which take turns on one executor.
struct MultipartRun {
  MultipartRun(core::Context parent, int parts, Clock::time_point noAttemptAfter)
      : ctx(parent.WithCancel()),
        noAttemptAfter(noAttemptAfter),
        etags(static_cast<std::size_t>(parts)) {}
  core::Context ctx;                 // cancelled at the first failure, so the other parts stop
  Clock::time_point noAttemptAfter;  // the object's
  int next = 1;
  std::vector<std::string> etags;
  std::int64_t bytesStored = 0;
  std::optional<core::Error> failure;
};

// The buckets' regions as one loop knows them, read without a lock. A loop that does not
// know a bucket's region looks in the shared cache (under its lock) before asking the
// store, so the store is asked once, not once per loop.
struct RegionCache {
  std::map<std::string, std::string> regions;
};

struct SharedRegionCache {
  std::mutex mu;
  std::map<std::string, std::string> regions;
};

class Client final : public S3Client, public std::enable_shared_from_this<Client> {
 public:
  Client(const core::Loops& loops, S3ClientOptions options, std::shared_ptr<Transport> transport)
      : options_(std::move(options)),
        transport_(std::move(transport)),
        metrics_(options_.metrics ? std::make_unique<S3Metrics>(options_.metrics) : nullptr),
        regions_(loops) {}

  awaitable<core::Status> PutObject(core::Context ctx, std::string bucket, std::string key,
                                    std::shared_ptr<const support::ReadStream> stream,
                                    std::int64_t size, ObjectHeaders headers) override {
    if (!regions_.Local()) {
      auto there =
          core::HopOntoLoop(regions_, PutObject(std::move(ctx), std::move(bucket), std::move(key),
                                                std::move(stream), size, std::move(headers)));
      co_return co_await std::move(there);
    }
    // Named, not a braced temporary inside the co_await: g++ 12 destroys such a
    // temporary twice.
    ObjectToPut object{std::move(key), std::move(stream), size, std::move(headers)};
    co_return co_await PutOne(ctx, std::move(bucket), std::move(object));
  }

  awaitable<std::vector<core::Error>> PutObjects(core::Context ctx, std::string bucket,
                                                 std::vector<ObjectToPut> objects) override {
    if (objects.empty()) co_return std::vector<core::Error>{};
    if (!regions_.Local()) {
      auto there = core::HopOntoLoop(
          regions_, PutObjects(std::move(ctx), std::move(bucket), std::move(objects)));
      co_return co_await std::move(there);
    }
    co_return co_await PutAll(ctx, std::move(bucket), std::move(objects));
  }

  std::optional<std::chrono::steady_clock::time_point> LastAnswered() const override {
    return answered_.Latest();
  }

  awaitable<core::Result<S3Response>> Send(core::Context ctx, S3Request req) override {
    if (!regions_.Local()) {
      auto there = core::HopOntoLoop(regions_, Send(std::move(ctx), std::move(req)));
      co_return co_await std::move(there);
    }
    co_return co_await SendWithin(ctx, std::move(req), Clock::time_point::max());
  }

 private:
  // Send on the caller's loop, no attempt starting after `noAttemptAfter` (the region's
  // discovery included).
  awaitable<core::Result<S3Response>> SendWithin(core::Context ctx, S3Request req,
                                                 Clock::time_point noAttemptAfter) {
    if (req.bucket.empty())
      co_return co_await SendSigned(ctx, std::move(req), "us-east-1", false, noAttemptAfter);
    auto region = co_await BucketRegion(ctx, req.bucket, noAttemptAfter);
    if (!region) co_return region.error();
    co_return co_await SendSigned(ctx, std::move(req), *region, true, noAttemptAfter);
  }

  // When the write of an object that starts now must have started its last attempt.
  Clock::time_point ObjectDeadline() const {
    if (options_.objectTimeout <= Clock::duration::zero()) return Clock::time_point::max();
    return Clock::now() + options_.objectTimeout;
  }

  // The failure of a write whose time ran out after `attempts` attempts of its current
  // request, the last of which failed with `last`.
  core::Error OutOfTime(const core::Error& last, int attempts) const {
    const std::string why =
        "the time for the object (" + core::DurationText(options_.objectTimeout) + ") ran out";
    if (attempts == 0) return core::Error(why + " before its next request was sent");
    return last.Wrap(why + " after " + std::to_string(attempts) +
                     (attempts == 1 ? " attempt" : " attempts"));
  }

  // Every object at once, on the caller's loop.
  awaitable<std::vector<core::Error>> PutAll(core::Context ctx, std::string bucket,
                                             std::vector<ObjectToPut> objects) {
    core::LoopTaskGroup group(co_await asio::this_coro::executor, "an upload failed unexpectedly");
    for (auto& o : objects) {
      group.Spawn(PutOne(ctx, bucket, std::move(o)));
    }
    co_await group.Wait();
    co_return group.TakeFailures();
  }

  // PutObject on the caller's loop.
  awaitable<core::Status> PutOne(core::Context ctx, std::string bucket, ObjectToPut o) {
    std::string key = std::move(o.key);
    std::shared_ptr<const support::ReadStream> stream = std::move(o.stream);
    const std::int64_t size = o.size;
    if (auto st = ValidateObjectKey(key); !st) co_return st;
    if (size < 0) co_return core::Error("negative object size " + std::to_string(size));
    if (size > 0 && (!stream || stream->Size() < size)) {
      co_return core::Error("the content holds " + std::to_string(stream ? stream->Size() : 0) +
                            " bytes, fewer than the " + std::to_string(size) + " declared");
    }
    const Clock::time_point noAttemptAfter = ObjectDeadline();
    if (size <= kMultipartThreshold) {
      S3Request req = ObjectRequest("PUT", bucket, key);
      AddObjectHeaders(req, o.headers);
      req.stream = std::move(stream);
      req.length = size;
      auto r = co_await SendWithin(ctx, std::move(req), noAttemptAfter);
      if (!r) co_return r.error();
      co_return core::Ok();
    }
    co_return co_await PutMultipart(ctx, std::move(bucket), std::move(key), std::move(stream), size,
                                    std::move(o.headers), noAttemptAfter);
  }

  // Signed with the rest of the request's headers; with the defaults they are exactly
  // the one Content-Type every object had before Cache-Control could be set.
  static void AddObjectHeaders(S3Request& req, const ObjectHeaders& headers) {
    req.headers.emplace_back("Content-Type", headers.contentType);
    if (!headers.cacheControl.empty())
      req.headers.emplace_back("Cache-Control", headers.cacheControl);
  }

  static S3Request ObjectRequest(std::string method, std::string bucket, std::string key) {
    S3Request req;
    req.method = std::move(method);
    req.bucket = std::move(bucket);
    req.key = std::move(key);
    return req;
  }

  // Both keys are needed; with either one missing, requests go out without a signature.
  bool Signed() const { return !options_.accessKey.empty() && !options_.secretKey.Empty(); }

  // Over http the default is the chunked form, over https the unsigned one.
  bool Streaming() const {
    return options_.payloadSigning == PayloadSigning::kStreaming ||
           (options_.payloadSigning == PayloadSigning::kAuto && !options_.endpoint.tls);
  }
  bool SignsWholePayload() const {
    return Signed() && options_.payloadSigning == PayloadSigning::kSigned;
  }
  // An object's or a part's upload: the requests that carry Content-MD5 when asked to.
  static bool IsObjectPut(const S3Request& req) { return req.method == "PUT" && !req.key.empty(); }

  // The digests `req` is sent with, computed once for all its attempts; a slice at a time
  // with the loop's other work in between: both digests of a 16 MiB part take some 25 ms.
  awaitable<core::Result<PayloadDigests>> DigestsOf(const core::Context& ctx,
                                                    const S3Request& req) const {
    const bool hasStreamData = req.stream && req.length > 0;
    const bool sha256 = hasStreamData && SignsWholePayload();
    const bool md5 = options_.contentMd5 && IsObjectPut(req);
    if (!sha256 && !md5) co_return PayloadDigests{};
    // A small payload in memory (none of the client's own PUTs have one) is hashed as one.
    std::shared_ptr<const support::ReadStream> source = req.stream;
    std::int64_t offset = req.offset, length = req.length;
    if (!hasStreamData) {
      source = std::make_shared<support::MemoryStream>(req.bytes);
      offset = 0;
      length = static_cast<std::int64_t>(req.bytes.size());
    }
    PayloadHasher hasher(std::move(source), offset, length, sha256, md5);
    for (;;) {
      auto done = hasher.Step();
      if (!done) co_return done.error();
      if (*done) break;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (auto err = ctx.Err()) co_return *err;
    }
    co_return hasher.Digests();
  }

  Prepared Prepare(const S3Request& req, const PayloadDigests& digests, std::string_view region,
                   std::chrono::system_clock::time_point now) const {
    Prepared p;
    const std::string path = ObjectPath(req.bucket, req.key);
    const std::string query = sigv4::CanonicalQuery(req.query);
    p.http.method = req.method;
    p.http.target = query.empty() ? path : path + "?" + query;
    p.http.maxResponseBody = req.maxResponseBody;
    const bool hasStreamData = req.stream && req.length > 0;

    std::vector<std::pair<std::string, std::string>> signedHeaders;
    signedHeaders.emplace_back("Host", options_.endpoint.HostHeader());
    for (const auto& h : req.headers) signedHeaders.push_back(h);
    if (!digests.md5Base64.empty()) signedHeaders.emplace_back("Content-MD5", digests.md5Base64);

    if (!Signed()) {
      if (hasStreamData)
        p.body = StreamBody(req.stream, req.offset, req.length);
      else if (!req.bytes.empty())
        p.body = BytesBody(req.bytes);
    } else {
      const std::string amzDate = sigv4::AmzDate(now);
      const std::string date = amzDate.substr(0, 8);
      const std::string scope = sigv4::Scope(date, region, kService);
      std::string payloadHash;
      const bool streaming = hasStreamData && Streaming();
      if (hasStreamData && streaming) {
        payloadHash = sigv4::kStreamingPayload;
      } else if (hasStreamData) {
        payloadHash =
            digests.sha256Hex.empty() ? std::string(sigv4::kUnsignedPayload) : digests.sha256Hex;
      } else if (!req.bytes.empty()) {
        payloadHash = sigv4::Sha256Hex(req.bytes);
      } else {
        payloadHash = sigv4::kEmptyPayloadHash;
      }
      signedHeaders.emplace_back("x-amz-content-sha256", payloadHash);
      signedHeaders.emplace_back("x-amz-date", amzDate);
      if (streaming) {
        signedHeaders.emplace_back("x-amz-decoded-content-length", std::to_string(req.length));
      }
      const auto canonical =
          sigv4::CanonicalRequest({req.method, path, req.query, signedHeaders, payloadHash});
      const auto key = sigv4::SigningKey(options_.secretKey.Reveal(), date, region, kService);
      const std::string signature =
          sigv4::Signature(key, sigv4::StringToSign(amzDate, scope, canonical.request));
      p.http.headers.push_back(
          {"Authorization", sigv4::AuthorizationHeader(options_.accessKey, scope,
                                                       canonical.signedHeaders, signature)});
      if (streaming) {
        p.body = SignedChunkBody(req.stream, req.offset, req.length,
                                 sigv4::ChunkSigner(key, amzDate, scope, signature));
      } else if (hasStreamData) {
        p.body = StreamBody(req.stream, req.offset, req.length);
      } else if (!req.bytes.empty()) {
        p.body = BytesBody(req.bytes);
      }
    }
    for (auto& [name, value] : signedHeaders) p.http.headers.push_back({name, value});
    p.http.headers.push_back({"User-Agent", options_.userAgent});
    p.http.body = p.body.get();
    return p;
  }

  // Sends `req` with retries; `regionAware` lets an answer naming another region for
  // the bucket update the cache and repeat the request once. No attempt starts after
  // `noAttemptAfter`, nor a wait before one that would end after it.
  awaitable<core::Result<S3Response>> SendSigned(core::Context ctx, S3Request req,
                                                 std::string region, bool regionAware,
                                                 Clock::time_point noAttemptAfter) {
    core::Error last("no attempt was made");
    bool regionRetried = false;
    bool waitBefore = false;
    int repetition = 0;
    int made = 0;
    const std::size_t slot = metrics_ ? metrics_->Registry().SlotHere() : 0;
    const metrics::GaugeHold underWay =
        metrics_ ? metrics_->CallStarted(slot, req) : metrics::GaugeHold();
    // Every attempt sends the same bytes, re-read from their start, with these digests.
    auto digests = co_await DigestsOf(ctx, req);
    if (!digests) co_return digests.error();
    for (int attempt = 1; attempt <= options_.maxAttempts; ++attempt) {
      if (waitBefore) {
        ++repetition;
        const auto delay = BackoffDelay(repetition, options_.backoffBase, options_.backoffCap);
        if (noAttemptAfter - Clock::now() <= delay) co_return OutOfTime(last, made);
        if (metrics_) metrics_->Retry(slot, req);
        if (auto st = co_await core::SleepUnder(ctx, delay); !st) co_return st.error();
      }
      if (Clock::now() >= noAttemptAfter) co_return OutOfTime(last, made);
      ++made;
      waitBefore = true;
      Prepared p = Prepare(req, *digests, region, std::chrono::system_clock::now());
      const auto sent = std::chrono::steady_clock::now();
      auto r = co_await transport_->RoundTrip(ctx, std::move(p.http));
      if (metrics_)
        metrics_->Attempt(slot, req, r ? r->status : 0, std::chrono::steady_clock::now() - sent);
      if (!r) {
        if (auto err = ctx.Err()) co_return *err;
        if (p.body && p.body->ReadFailed()) co_return r.error();  // local: retrying won't help
        last = r.error();
        continue;
      }
      S3Response& resp = *r;
      const bool ok =
          resp.status / 100 == 2 && !(req.method == "POST" && IsErrorDocument(resp.body));
      if (ok) {
        answered_.Mark();
        co_return std::move(resp);
      }
      const ErrorDocument doc = ParseErrorDocument(resp.body);
      if (regionAware && !regionRetried) {
        std::string named = doc.region;
        if (named.empty()) named = resp.Header("x-amz-bucket-region").value_or("");
        if (!named.empty() && named != region) {
          SetRegion(*regions_.Local(), req.bucket, named);
          region = named;
          regionRetried = true;
          waitBefore = false;
          --attempt;  // the repetition for the region does not count
          continue;
        }
      }
      core::Error failure = AnswerFailure(resp.status, doc);
      if (IsRetryableStatus(resp.status) || IsRetryableCode(doc.code)) {
        last = std::move(failure);
        continue;
      }
      co_return failure;
    }
    co_return last;
  }

  awaitable<core::Result<std::string>> BucketRegion(core::Context ctx, std::string bucket,
                                                    Clock::time_point noAttemptAfter) {
    RegionCache& cache = *regions_.Local();
    if (auto it = cache.regions.find(bucket); it != cache.regions.end())
      co_return core::Result<std::string>(boost::system::in_place_value, it->second);
    if (auto known = KnownToAll(bucket)) {
      cache.regions[bucket] = *known;
      co_return core::Result<std::string>(boost::system::in_place_value, std::move(*known));
    }
    S3Request req;
    req.method = "GET";
    req.bucket = bucket;
    req.query.emplace_back("location", "");
    auto r = co_await SendSigned(ctx, std::move(req), std::string(kDiscoveryRegion), false,
                                 noAttemptAfter);
    if (!r) co_return r.error();
    const std::string region = RegionOf(XmlElementText(r->body, "LocationConstraint").value_or(""));
    SetRegion(cache, bucket, region);
    co_return core::Result<std::string>(boost::system::in_place_value, region);
  }

  std::optional<std::string> KnownToAll(const std::string& bucket) {
    std::lock_guard guard(shared_.mu);
    auto it = shared_.regions.find(bucket);
    return it == shared_.regions.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Records `region` in the loop's `cache` and in the shared cache, for the loops that
  // ask next.
  void SetRegion(RegionCache& cache, const std::string& bucket, const std::string& region) {
    cache.regions[bucket] = region;
    std::lock_guard guard(shared_.mu);
    shared_.regions[bucket] = region;
  }

  awaitable<core::Status> PutMultipart(core::Context ctx, std::string bucket, std::string key,
                                       std::shared_ptr<const support::ReadStream> stream,
                                       std::int64_t size, ObjectHeaders headers,
                                       Clock::time_point noAttemptAfter) {
    S3Request init = ObjectRequest("POST", bucket, key);
    init.query.emplace_back("uploads", "");
    AddObjectHeaders(init, headers);
    // The store may begin the upload although the request that asked for it was cancelled
    // on its way, and only its answer names the upload: once asked, the start runs to its
    // answer (bounded like the abort), so that an upload the store began is aborted
    // rather than left open there.
    if (auto err = ctx.Err()) co_return *err;
    auto started = co_await SendWithin(core::Context::Background().WithTimeout(kAbortTimeout),
                                       std::move(init), noAttemptAfter);
    if (!started) co_return started.error();
    const std::string uploadId = XmlElementText(started->body, "UploadId").value_or("");
    if (uploadId.empty()) co_return core::Error("the store gave no upload id for " + key);
    if (auto err = ctx.Err()) {
      co_await Abort(bucket, key, uploadId);
      co_return *err;
    }

    const int parts = static_cast<int>((size + kPartSize - 1) / kPartSize);
    auto run = std::make_shared<MultipartRun>(ctx, parts, noAttemptAfter);
    core::LoopTaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < std::min(parts, kPartsInFlight); ++i) {
      group.Spawn(PartWorker(shared_from_this(), run, bucket, key, uploadId, stream, size, parts));
    }
    co_await group.Wait();

    std::optional<core::Error> failure;
    failure = run->failure;
    if (!failure && group.AnyThrew()) failure = core::Error("a part upload failed unexpectedly");
    if (!failure && run->bytesStored != size) {
      failure = core::Error("the parts hold " + std::to_string(run->bytesStored) +
                            " bytes, not the " + std::to_string(size) + " declared");
    }
    if (!failure) {
      if (auto err = ctx.Err()) failure = *err;
    }
    if (!failure) {
      S3Request complete = ObjectRequest("POST", bucket, key);
      complete.query.emplace_back("uploadId", uploadId);
      complete.bytes = CompletionDocument(run->etags);
      auto done = co_await SendWithin(ctx, std::move(complete), noAttemptAfter);
      if (done) co_return core::Ok();
      failure = done.error();
    }
    co_await Abort(bucket, key, uploadId);
    co_return *failure;
  }

  // Lists the parts in ascending order, as S3 requires. ETags usually come with quotes, so "ab1"
  // in quotes is written as &quot;ab1&quot;.
  static std::string CompletionDocument(const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>";
      for (char c : etags[i]) {
        if (c == '&')
          xml += "&amp;";
        else if (c == '<')
          xml += "&lt;";
        else if (c == '>')
          xml += "&gt;";
        else if (c == '"')
          xml += "&quot;";
        else
          xml.push_back(c);
      }
      xml += "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    return xml;
  }

  // Goes through Send with its retries, and the one time limit covers them all. It uses a context
  // of its own rather than the caller's.
  awaitable<void> Abort(std::string bucket, std::string key, std::string uploadId) {
    S3Request abort = ObjectRequest("DELETE", std::move(bucket), std::move(key));
    abort.query.emplace_back("uploadId", std::move(uploadId));
    // Best effort: the upload's own failure is what the caller hears about.
    (void)co_await Send(core::Context::Background().WithTimeout(kAbortTimeout), std::move(abort));
  }

  // Uploads parts taken from the shared counter until none are left or one failed.
  static awaitable<void> PartWorker(std::shared_ptr<Client> self, std::shared_ptr<MultipartRun> run,
                                    std::string bucket, std::string key, std::string uploadId,
                                    std::shared_ptr<const support::ReadStream> stream,
                                    std::int64_t size, int parts) {
    for (;;) {
      const int number = run->next++;
      if (number > parts || run->ctx.Done()) co_return;
      const std::int64_t offset = static_cast<std::int64_t>(number - 1) * kPartSize;
      const std::int64_t length = std::min(kPartSize, size - offset);
      S3Request req = ObjectRequest("PUT", bucket, key);
      req.query.emplace_back("partNumber", std::to_string(number));
      req.query.emplace_back("uploadId", uploadId);
      req.stream = stream;
      req.offset = offset;
      req.length = length;
      auto r = co_await self->SendWithin(run->ctx, std::move(req), run->noAttemptAfter);
      std::optional<std::string> etag;
      if (r) etag = r->Header("ETag");
      if (!r || !etag || etag->empty()) {
        if (!run->failure) {
          run->failure =
              r ? core::Error("the store gave no ETag for part " + std::to_string(number))
                : r.error();
        }
        run->ctx.Cancel();
        co_return;
      }
      run->etags[static_cast<std::size_t>(number - 1)] = std::move(*etag);
      run->bytesStored += length;
    }
  }

  S3ClientOptions options_;
  std::shared_ptr<Transport> transport_;
  core::AnswerTime answered_;
  std::unique_ptr<S3Metrics> metrics_;  // null: nothing is counted
  core::PerLoop<RegionCache> regions_;
  SharedRegionCache shared_;
};

}  // namespace

core::Result<std::shared_ptr<S3Client>> NewS3Client(S3ClientOptions options,
                                                    const core::Loops& loops) {
  TransportOptions t;
  t.endpoint = options.endpoint;
  t.proxy = options.proxy;
  t.connectTimeout = options.connectTimeout;
  t.handshakeTimeout = options.handshakeTimeout;
  t.responseTimeout = options.responseTimeout;
  t.stallTimeout = options.stallTimeout;
  auto transport = NewTransport(loops, std::move(t));
  if (!transport) return transport.error();
  return std::shared_ptr<S3Client>(
      std::make_shared<Client>(loops, std::move(options), std::move(*transport)));
}

}  // namespace storage
