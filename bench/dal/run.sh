#!/usr/bin/env bash
# Quiz lookups per second through the quiz store next to pgbench running the same
# statement, at 1 and 32 concurrent clients, against one throwaway local server.
#
#   bench/dal/run.sh [BUILD_DIR]      # default: build
#   QUIZ_BENCH_SECONDS=10 QUIZ_BUILD_JOBS=4 bench/dal/run.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${QUIZ_BENCH_SECONDS:-10}"
rows=1000
cd "$root"

cmake --build "$build" -j"${QUIZ_BUILD_JOBS:-$(nproc)}" --target dal_bench >/dev/null

work="$(mktemp -d /tmp/quiz-assets-bench.XXXXXX)"
chmod 755 "$work"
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

threads="$(nproc)"
echo "server: PostgreSQL $(psql -X -At "$url" -c 'SHOW server_version'), $threads hardware threads, ${seconds}s per run"
for clients in 1 32; do
  jobs=$((clients < threads ? clients : threads))
  for mode in simple extended; do
    tps="$(pgbench -n -M "$mode" -f "$script" -c "$clients" -j "$jobs" -T "$seconds" "$url" 2>/dev/null |
      sed -n 's/^tps = \([0-9.]*\).*/\1/p')"
    printf 'pgbench -M %-8s  %2d clients: %10.0f lookups/s\n' "$mode" "$clients" "$tps"
  done
done

echo "quiz store, default pool (max(4, hardware threads) connections):"
QUIZ_BENCH_ROWS="$rows" "$build/bench/dal/dal_bench" --benchmark_counters_tabular=true 2>/dev/null |
  grep '^BM_'
echo "quiz store, pool_max_conns=32 (as many connections as pgbench's 32 clients):"
QUIZ_TEST_POSTGRES_URL="$url pool_max_conns=32" QUIZ_BENCH_ROWS="$rows" \
  "$build/bench/dal/dal_bench" --benchmark_counters_tabular=true --benchmark_filter='callers:32' 2>/dev/null |
  grep '^BM_'
