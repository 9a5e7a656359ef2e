/*
 * Turns the figures of a finished run into a printed report and a single verdict. PrintReport
 * drives it all: tables and measurements come first, then the checks, whose results are folded
 * into one flag that becomes the return value. Lines marked INFO appear among the checks but leave
 * that flag alone. Text goes to standard output as it is worked out, so the order of the calls is
 * the order of the report. Durations held as integer micro- or milliseconds and memory held in KiB
 * are converted for printing.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace load {

namespace {

double Ms(std::uint32_t us) {
  return static_cast<double>(us) / 1000.0;
}

double MiB(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// Joins the counts in ascending order of status, since the map is sorted, and gives a dash for an
// empty map so that a table cell is not left blank.
std::string StatusCounts(const std::map<int, std::uint64_t>& statuses) {
  std::string out;
  for (const auto& [status, n] : statuses) {
    if (!out.empty()) out += ", ";
    out += StatusName(status) + ": " + std::to_string(n);
  }
  return out.empty() ? "-" : out;
}

// Hands ok back so that callers can write ok &= Check(...). That form evaluates every call, so a
// failed check does not keep the later ones from being printed; a short-circuiting && would.
bool Check(bool ok, const std::string& what) {
  std::printf("  %s  %s\n", ok ? "PASS" : "FAIL", what.c_str());
  return ok;
}

// Prints one row per kind and a closing row of totals. The number of requests is the number of
// latencies recorded, and seconds divides every rate, so it must be above zero. The totals row
// leaves the quantiles empty, as they cannot be derived from those of the kinds.
void PrintRequests(const std::string& title, Tally& tally, double seconds) {
  std::printf("\n%s\n", title.c_str());
  std::printf("| kind | requests | statuses | p50 ms | p99 ms | MiB/s sent |\n");
  std::printf("|---|---:|---|---:|---:|---:|\n");
  std::uint64_t total = 0;
  double bytes = 0;
  for (std::size_t k = 0; k < kKinds; ++k) {
    // The position in tally.kinds is the numeric value of Kind, which is why k can be cast to name
    // the row.
    KindTally& t = tally.kinds[k];
    const std::uint64_t n = t.latencyUs.size();
    total += n;
    bytes += static_cast<double>(t.bytesSent);
    std::printf("| %s | %llu | %s | %.1f | %.1f | %.1f |\n", KindName(static_cast<Kind>(k)),
                static_cast<unsigned long long>(n), StatusCounts(t.statuses).c_str(),
                Ms(Quantile(t.latencyUs, 0.50)), Ms(Quantile(t.latencyUs, 0.99)),
                MiB(static_cast<double>(t.bytesSent)) / seconds);
  }
  std::printf("| all | %llu (%.0f/s) | | | | %.1f |\n", static_cast<unsigned long long>(total),
              static_cast<double>(total) / seconds, MiB(bytes) / seconds);
}

// What a phase cost the uploads: one row of the phases' table.
void PrintPhaseRow(Phase& p) {
  // Images and customizations are merged into a local tally first, so the quantiles below are
  // taken over the latencies of both together and the phase's own tallies stay separate.
  KindTally uploads;
  uploads.Merge(p.tally.kinds[static_cast<int>(Kind::kImages)]);
  uploads.Merge(p.tally.kinds[static_cast<int>(Kind::kCustomization)]);
  std::uint64_t failed = 0, clientLeft = 0, unavailable = 0, retried = 0;
  std::map<int, std::uint64_t> failures;
  for (const auto& [status, n] : uploads.statuses) {
    // Whatever is not a 200 counts as a failed upload, including driver-side codes such as
    // kTimedOut. clientLeft below is therefore a part of failed, not an addition to it.
    if (status == 200) continue;
    failures[status] += n;
    failed += n;
    // The balancer's 504: it gave up waiting, as the driver does at its deadline.
    if (status == 504 || status == kTimedOut) clientLeft += n;
  }
  std::vector<std::uint32_t> when;
  // Unlike the upload figures, the 503s are gathered over all kinds, so this part of the row can
  // exceed the number of failed uploads.
  for (const KindTally& t : p.tally.kinds) {
    unavailable += t.unavailableMs.size();
    retried += t.retried;
    when.insert(when.end(), t.unavailableMs.begin(), t.unavailableMs.end());
  }
  std::string span = "-";
  if (!when.empty()) {
    // Sorting puts the first and the last 503 at the ends, where front() and back() pick them up
    // for the span.
    std::sort(when.begin(), when.end());
    std::set<std::uint32_t> seconds;
    // Whole seconds show whether the 503s were spread out or came in bursts. Times of 12400, 12900
    // and 15100 ms fall in seconds 12, 12 and 15, and print as 12.4-15.1 s (2.7 s; in 2 distinct
    // seconds).
    for (auto ms : when) seconds.insert(ms / 1000);
    char text[128];
    std::snprintf(text, sizeof text, "%.1f-%.1f s (%.1f s; in %zu distinct seconds)",
                  when.front() / 1000.0, when.back() / 1000.0,
                  (when.back() - when.front()) / 1000.0, seconds.size());
    span = text;
  }
  // With 7 failed uploads, 5 of them out of retries, 2 are left. The numbers are unsigned, so this
  // relies on each exhausted upload also being among the failed ones; otherwise the result would
  // wrap to a huge value.
  const std::uint64_t nonRetryable = failed - uploads.retriesExhausted;
  std::printf("| %s | %.0f | %llu | %.1f | %.1f | %llu (%s) | %llu | %llu | %llu | %s | %llu |\n",
              p.name.c_str(), p.seconds, static_cast<unsigned long long>(uploads.latencyUs.size()),
              Ms(Quantile(uploads.latencyUs, 0.50)), Ms(Quantile(uploads.latencyUs, 0.99)),
              static_cast<unsigned long long>(nonRetryable),
              failed == 0 ? "-" : StatusCounts(failures).c_str(),
              static_cast<unsigned long long>(uploads.retriesExhausted),
              static_cast<unsigned long long>(unavailable),
              static_cast<unsigned long long>(retried), span.c_str(),
              static_cast<unsigned long long>(clientLeft));
}

// Prints a full request table for each phase, then one table with a row per phase for comparison.
// The second loop has to stay separate, or the rows would be torn apart by the request tables.
void PrintPhases(RunSummary& s) {
  for (Phase& p : s.phases) {
    char title[160];
    std::snprintf(title, sizeof title, "phase \"%s\" (%.0f s): requests by the phase they began in",
                  p.name.c_str(), p.seconds);
    PrintRequests(title, p.tally, p.seconds);
  }
  std::printf(
      "\nphases: uploads (images and customizations) by the phase they began in; 503s of "
      "every kind by when they came, seconds since the run began\n");
  std::printf(
      "| phase | s | uploads | p50 ms | p99 ms | failed, not retryable (statuses) | retries "
      "exhausted on 503 | 503s | 503s retried | 503s from-to (span) | client left (504, "
      "timed out) |\n|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|\n");
  for (Phase& p : s.phases) PrintPhaseRow(p);
}

// Prints one row for connections that dribble either their head or their body. Status 0 in answers
// stands for a connection closed without an answer. Open times are in milliseconds and shown in
// seconds; the maximum needs its own test for an empty list, because max_element would then return
// end(), which must not be dereferenced.
void PrintSlow(const char* what, SlowTally& t) {
  std::string answers;
  for (const auto& [status, n] : t.answers) {
    if (!answers.empty()) answers += ", ";
    answers += (status == 0 ? std::string("closed without an answer")
                            : "answered " + std::to_string(status)) +
               ": " + std::to_string(n);
  }
  std::printf(
      "| %s | %llu | %llu | %llu | %.1f | %.1f | %s |\n", what,
      static_cast<unsigned long long>(t.opened), static_cast<unsigned long long>(t.closedByService),
      static_cast<unsigned long long>(t.openAtEnd),
      static_cast<double>(Quantile(t.openMs, 0.5)) / 1000.0,
      t.openMs.empty()
          ? 0.0
          : static_cast<double>(*std::max_element(t.openMs.begin(), t.openMs.end())) / 1000.0,
      answers.empty() ? "-" : answers.c_str());
}

// Cores are CPU seconds per second of the run: 90 s of CPU in a 60 s run is 1.50 cores. The factor
// in brackets is after divided by before, so x1.000 means no growth; without a first reading it is
// printed as 0 instead of dividing by zero.
void PrintService(const ServiceFigures& f, double seconds) {
  std::printf(
      "\n%s: peak RSS %.0f MiB, CPU %.1f s (%.2f cores); idle RSS %.0f MiB after "
      "the warm-up, %.0f MiB after the run (x%.3f)\n",
      f.name.c_str(), static_cast<double>(f.peakRssKiB) / 1024.0, f.cpuSeconds,
      f.cpuSeconds / seconds, static_cast<double>(f.rssBeforeKiB) / 1024.0,
      static_cast<double>(f.rssAfterKiB) / 1024.0,
      f.rssBeforeKiB ? static_cast<double>(f.rssAfterKiB) / static_cast<double>(f.rssBeforeKiB)
                     : 0.0);
  // The trimmed figures are optional and are compared only when both readings exist. Raising the
  // divisor to at least 1 avoids a division by zero.
  if (f.trimmedBeforeKiB && f.trimmedAfterKiB)
    std::printf(
        "  idle RSS once malloc_trim(0) returned the allocator's free memory: %.0f MiB "
        "after the warm-up, %.0f MiB after the run (x%.3f)\n",
        static_cast<double>(*f.trimmedBeforeKiB) / 1024.0,
        static_cast<double>(*f.trimmedAfterKiB) / 1024.0,
        static_cast<double>(*f.trimmedAfterKiB) /
            static_cast<double>(std::max<std::int64_t>(1, *f.trimmedBeforeKiB)));
  std::printf("  idle memory after the warm-up: %s\n", f.memoryBefore.Text().c_str());
  std::printf("  idle memory after the run:     %s\n", f.memoryAfter.Text().c_str());
  std::printf("  descriptors idle after the warm-up: %s\n", f.idleBefore.Text().c_str());
  std::printf("  descriptors idle after the run:     %s\n", f.idleAfter.Text().c_str());
}

// Judges one service by its idle state before and after the load, and returns whether all its
// checks passed. For an external service only the descriptor and memory checks apply; its running
// time and exit status are not judged.
bool CheckService(const ServiceFigures& f, bool external) {
  bool ok = true;
  const FdCensus& a = f.idleAfter;
  const FdCensus& b = f.idleBefore;
  // Idle store connections stay pooled (up to 64 per event loop), and database connections
  // up to the pool's bound (two descriptors each: the pool watches a duplicate), so
  // their numbers may grow up to those bounds; every other kind of descriptor must be
  // back.
  ok &= Check(f.settled && a.clientSockets == 0 && a.tempFiles == 0 && f.tempEntriesAfter == 0 &&
                  a.listeners == b.listeners && a.other <= b.other &&
                  a.otherSockets <= b.otherSockets &&
                  a.databaseConnections <= std::max(b.databaseConnections, f.databasePoolBound) &&
                  a.databaseSockets <= 2 * a.databaseConnections &&
                  a.storeSockets <= std::max(b.storeSockets, f.storeIdleBound),
              f.name + ": descriptors and temporary files back to their idle counts (" +
                  std::to_string(f.tempEntriesAfter) + " files left in its temporary directory)");
  // malloc keeps freed memory in its arenas, more after a busier stretch, so the raw
  // RSS may stay above its earlier level without anything leaked; the RSS once that
  // memory is handed back (when measured) tells.
  auto within = [](std::int64_t after, std::int64_t before) {
    // A missing reading, held as 0, fails instead of passing as no growth. From 200000 KiB before,
    // up to 220000 KiB after is accepted.
    return before > 0 && after > 0 &&
           static_cast<double>(after) <= 1.10 * static_cast<double>(before);
  };
  const bool trimmed = f.trimmedBeforeKiB && f.trimmedAfterKiB;
  // Either measure is enough: a raw RSS that grew too much is still accepted when both trimmed
  // readings exist and lie within the limit.
  ok &= Check(within(f.rssAfterKiB, f.rssBeforeKiB) ||
                  (trimmed && within(*f.trimmedAfterKiB, *f.trimmedBeforeKiB)),
              f.name + ": idle RSS within 10% of its level after the warm-up" +
                  (trimmed ? " (raw, or once malloc_trim handed back the free memory)" : ""));
  if (external) return ok;
  ok &= Check(f.ranThroughout, f.name + ": ran throughout the load");
  // An absent status means that the service did not end in time; it becomes -1 and so fails like
  // any nonzero exit status.
  ok &= Check(f.exitStatus.value_or(-1) == 0,
              f.name + ": orderly stop afterwards: " +
                  (f.exitStatus ? "exit status " + std::to_string(*f.exitStatus)
                                : std::string("did not end in time")));
  return ok;
}

}  // namespace

// Prints the whole report and returns true only if every check passed. The summary is taken by
// non-const reference because the helpers and the quantiles work on its tallies directly.
bool PrintReport(RunSummary& s) {
  // With a single phase, its tables would only repeat the table of the whole run.
  if (s.phases.size() > 1) PrintPhases(s);
  char title[160];
  // snprintf cuts a title that is too long for the buffer, so a long store name shortens the
  // heading and does no harm beyond that.
  std::snprintf(title, sizeof title, "requests (%s, %.0f s, %d connections)", s.store.c_str(),
                s.seconds, s.connections);
  PrintRequests(title, s.tally, s.seconds);

  std::printf("\nslow connections (%d, a byte every few seconds)\n", s.slowConnections);
  std::printf(
      "| dribbling | opened | closed by the service | open at the end | p50 s open | max s "
      "open | how they ended |\n|---|---:|---:|---:|---:|---:|---|\n");
  PrintSlow("head", s.tally.slowHeads);
  PrintSlow("body", s.tally.slowBodies);

  const VerifyReport& v = s.verified;
  std::printf(
      "\nobjects answered 200: %llu; read back and compared in %.1f s (%.0f MiB): %llu "
      "exact, %llu replaced by a later request without 200, %llu lost, %llu corrupt (%llu of "
      "them a prefix of the bytes sent)\n",
      static_cast<unsigned long long>(s.expectedObjects), v.seconds,
      MiB(static_cast<double>(v.bytes)), static_cast<unsigned long long>(v.verified),
      static_cast<unsigned long long>(v.replaced), static_cast<unsigned long long>(v.lost),
      static_cast<unsigned long long>(v.corrupt), static_cast<unsigned long long>(v.truncated));
  for (const auto& p : v.problems) std::printf("  %s\n", p.c_str());

  for (const ServiceFigures& f : s.services) PrintService(f, s.seconds);

  if (s.storeCpuSeconds)
    std::printf("store: CPU %.1f s (%.2f cores)\n", *s.storeCpuSeconds,
                *s.storeCpuSeconds / s.seconds);
  // Lag is kept in microseconds, and the quantile at 1.0 serves as the maximum. The driver's CPU
  // share is relative to all its threads: 30 s of CPU in a 60 s run with 2 threads is 25%. A high
  // share or lag suggests that the driver itself limited the load or inflated the latencies.
  std::vector<std::uint32_t>& lag = s.tally.loopLagUs;
  std::printf(
      "driver: %d threads, CPU %.1f s (%.0f%% of its threads); event-loop lag p50 %.1f "
      "ms, p99 %.1f ms, max %.1f ms\n",
      s.driver.threads, s.driver.cpuSeconds,
      100.0 * s.driver.cpuSeconds / (s.seconds * s.driver.threads), Ms(Quantile(lag, 0.5)),
      Ms(Quantile(lag, 0.99)), Ms(Quantile(lag, 1.0)));

  if (!s.tally.unexpected.empty()) {
    std::printf("\nunexpected answers:\n");
    for (const auto& [what, n] : s.tally.unexpected)
      std::printf("  %6llu x %s\n", static_cast<unsigned long long>(n), what.c_str());
  }

  std::printf("\nchecks\n");
  // From here on each Check is folded into ok, while INFO lines only inform.
  bool ok = true;
  ok &= Check(s.tally.UnexpectedCount() == 0,
              "only the expected answers (401 rejected, 200 uploads): " +
                  std::to_string(s.tally.UnexpectedCount()) + " unexpected");
  // s3rver writes an object in place as its body arrives, and an attempt whose
  // connection was reset keeps the partial body it had read: an attempt the client gave
  // up on, which the overloaded store gets to only after the retry's 200, overwrites the
  // good object with a prefix. No store that commits a body only once it is whole does
  // that, so on s3rver those prefixes are the store's and are told apart; every other
  // difference still fails.
  const bool storeTruncates = s.store == "s3rver";
  // Stays zero for any other store, so there a truncated object counts as plain corruption and
  // fails the check below.
  const std::uint64_t storeArtifacts = storeTruncates ? v.truncated : 0;
  // Two conditions work together: all corrupt objects must be accepted prefixes, and the outcomes
  // must add up to the expected number, so that no object goes unaccounted for. On s3rver, 990
  // exact, 7 replaced and 3 truncated out of 1000 pass if corrupt is also 3; a fourth corrupt
  // object fails.
  ok &= Check(v.lost == 0 && v.corrupt == storeArtifacts &&
                  v.verified + v.replaced + storeArtifacts == s.expectedObjects,
              storeArtifacts ? "every object answered 200 is stored with its bytes, but for "
                               "the s3rver prefixes below"
                             : "every object answered 200 is stored with its bytes");
  if (storeArtifacts)
    std::printf(
        "  INFO  objects answered 200 stored as a prefix of their bytes: %llu; s3rver keeps the "
        "partial body of an attempt the client reset, in place, even after the retry's 200 "
        "(check this against the Ceph gateway: STORE ceph)\n",
        static_cast<unsigned long long>(storeArtifacts));
  // A listing that failed has no count and becomes -1, so the check fails and prints the error:
  // not knowing is not treated as nothing stored.
  ok &= Check(
      s.rejectedKeys.value_or(-1) == 0,
      s.rejectedKeys
          ? "nothing stored for rejected requests: " + std::to_string(*s.rejectedKeys) + " objects"
          : "listing the rejected requests' quiz: " + s.rejectedKeysError);
  for (const ServiceFigures& f : s.services) ok &= CheckService(f, s.servicesExternal);
  const StrayReport& st = s.strays;
  // Replaced objects are added to the strays, because in both cases the store holds bytes of a
  // request that was not answered 200. Neither this count nor a failed listing changes the
  // verdict.
  if (st.error.empty())
    std::printf(
        "  INFO  objects stored for requests not answered 200: %llu (%llu not named by any 200 "
        "among %llu listed under the uploading quizzes, %llu replaced a 200's bytes)\n",
        static_cast<unsigned long long>(st.strays + v.replaced),
        static_cast<unsigned long long>(st.strays), static_cast<unsigned long long>(st.listed),
        static_cast<unsigned long long>(v.replaced));
  else
    std::printf("  INFO  objects stored for requests not answered 200: listing failed: %s\n",
                st.error.c_str());
  for (const auto& key : st.examples) std::printf("        %s\n", key.c_str());
  const SlowTally& h = s.tally.slowHeads;
  const SlowTally& d = s.tally.slowBodies;
  // Sums the connections dribbling a head and those dribbling a body for one line; the type
  // matches the %llu below.
  const unsigned long long closed = h.closedByService + d.closedByService;
  const unsigned long long opened = h.opened + d.opened;
  const unsigned long long open = h.openAtEnd + d.openAtEnd;
  std::printf(
      "  INFO  slow connections closed by the service: %llu of %llu opened, %llu still "
      "open at the end\n",
      closed, opened, open);
  std::printf("%s\n", ok ? "load: all checks passed" : "load: CHECKS FAILED");
  return ok;
}

}  // namespace load
