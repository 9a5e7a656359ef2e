#!/usr/bin/env bash
# Quiz lookups through the quiz store next to pgbench running the same statement
# (prepared, like the store's), against one throwaway local server: 32 concurrent
# callers spread over the event loops against pgbench's 32 clients, each side with 32
# connections. The two run in turns, ROUNDS times; each turn prints lookups per second
# and the client's CPU per lookup, and the last lines the ratios over all turns.
#
#   bench/quiz_store/run.sh [BUILD_DIR]      # default: build
#   QUIZ_BENCH_SECONDS=10 QUIZ_BENCH_ROUNDS=3 QUIZ_BUILD_JOBS=4 bench/quiz_store/run.sh
#   QUIZ_BENCH_LOOKUP_TIMEOUT_MS=0 bench/quiz_store/run.sh   # lookups without a deadline
#   QUIZ_BENCH_TSV=out.tsv ...   # also writes "side<TAB>lookups/s<TAB>cpu_us/lookup" lines
#
# The store's lookups run as the service's do, each under the default lookup deadline
# (POSTGRES_LOOKUP_TIMEOUT, 5 s). Targets: at least 0.9x pgbench's rate, at most 1.4x
# its CPU per lookup.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${QUIZ_BENCH_SECONDS:-10}"
rounds="${QUIZ_BENCH_ROUNDS:-3}"
clients=32
rows=1000
cd "$root"

"$root/scripts/deps"
# shellcheck source=../../scripts/lib/common.sh
source scripts/lib/common.sh
build_targets "$build" "${QUIZ_BUILD_JOBS:-4}" quiz_store_bench

work="$(scratch_dir quiz-assets-bench)"
# shellcheck source=../../scripts/lib/postgres.sh
source scripts/lib/postgres.sh
trap 'postgres_stop; rm -rf "$work"' EXIT
postgres_start "$work/postgres" >/dev/null
url="$QUIZ_TEST_POSTGRES_URL"

psql -X -q -v ON_ERROR_STOP=1 "$url" <<SQL
INSERT INTO quiz (id, accountid, name, description, config, status, limit_answers, due_to,
                  time_of_passing, pausable, version, version_comment, parent_ids, group_id)
SELECT g, 'bench', 'Quiz ' || g, repeat('A description. ', 8), '{"theme":"dark","lang":"en"}',
       'published', 100, 0, 600, true, 3, 'third', ARRAY[g - 1, g + 1], g % 7
FROM generate_series(1, $rows) g;
VACUUM ANALYZE quiz;
SQL

# The lookup statement exactly, its parameters as pgbench variables.
script="$work/lookup.sql"
{
  echo "\\set id random(1, $rows)"
  echo "-- name: GetQuizById :one"
  echo "SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count FROM quiz WHERE id=:id AND accountId='bench'"
} >"$script"

loops="$(nproc)"
jobs=$((clients < loops ? clients : loops))
echo "server: PostgreSQL $(psql -X -At "$url" -c 'SHOW server_version'), $loops hardware threads, ${seconds}s per turn"
echo "pgbench -M prepared -c $clients -j $jobs; quiz store: $clients callers over $loops loops, pool_max_conns=$clients"
printf '%-6s %-12s %12s %14s\n' round client lookups/s cpu_us/lookup

# Totals per side: lookups, seconds, CPU seconds.
pg_n=0 pg_s=0 pg_cpu=0 qs_n=0 qs_s=0 qs_cpu=0
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
row() { awk -v r="$1" -v c="$2" -v n="$3" -v s="$4" -v cpu="$5" \
  'BEGIN { printf "%-6s %-12s %12.0f %14.1f\n", r, c, n / s, cpu * 1e6 / n }'; }

for round in $(seq 1 "$rounds"); do
  # pgbench's own CPU (user and system), from the shell's timing of it.
  TIMEFORMAT='%3U %3S'
  { time pgbench -n -M prepared -f "$script" -c "$clients" -j "$jobs" -T "$seconds" "$url" \
      >"$work/pgbench.out" 2>/dev/null; } 2>"$work/pgbench.time"
  n="$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$work/pgbench.out")"
  tps="$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$work/pgbench.out")"
  cpu="$(awk '{ print $1 + $2 }' "$work/pgbench.time")"
  s="$(awk -v n="$n" -v t="$tps" 'BEGIN { printf "%.6f", n / t }')"
  row "$round" pgbench "$n" "$s" "$cpu"
  pg_n=$(add "$pg_n" "$n") pg_s=$(add "$pg_s" "$s") pg_cpu=$(add "$pg_cpu" "$cpu")

  line="$(QUIZ_TEST_POSTGRES_URL="$url pool_max_conns=$clients" QUIZ_BENCH_ROWS="$rows" \
    QUIZ_BENCH_CALLERS="$clients" QUIZ_BENCH_LOOPS="$loops" QUIZ_BENCH_SECONDS="$seconds" \
    "$build/bench/quiz_store/quiz_store_bench")"
  n="$(sed -n 's/.*lookups=\([0-9]*\).*/\1/p' <<<"$line")"
  s="$(sed -n 's/.* seconds=\([0-9.]*\) .*/\1/p' <<<"$line")"
  cpu="$(sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p' <<<"$line")"
  row "$round" "quiz store" "$n" "$s" "$cpu"
  qs_n=$(add "$qs_n" "$n") qs_s=$(add "$qs_s" "$s") qs_cpu=$(add "$qs_cpu" "$cpu")
done

awk -v tsv="${QUIZ_BENCH_TSV:-}" -v pn="$pg_n" -v ps="$pg_s" -v pc="$pg_cpu" -v qn="$qs_n" -v qs="$qs_s" -v qc="$qs_cpu" 'BEGIN {
  prate = pn / ps; qrate = qn / qs; pcpu = pc * 1e6 / pn; qcpu = qc * 1e6 / qn
  printf "%-6s %-12s %12.0f %14.1f\n", "all", "pgbench", prate, pcpu
  printf "%-6s %-12s %12.0f %14.1f\n", "all", "quiz store", qrate, qcpu
  printf "ratio, quiz store / pgbench: rate %.2fx (target >= 0.9x), CPU per lookup %.2fx (target <= 1.4x)\n", qrate / prate, qcpu / pcpu
  if (tsv != "") {
    printf "pgbench\t%.0f\t%.1f\nquiz store\t%.0f\t%.1f\n", prate, pcpu, qrate, qcpu > tsv
  }
}'
