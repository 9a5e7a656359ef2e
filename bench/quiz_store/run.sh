#!/usr/bin/env bash
# Quiz lookups through the quiz store next to pgbench running the same statement
# (prepared, like the store's, with the same two parameters), against one throwaway
# local server: 32 concurrent callers spread over the event loops against pgbench's 32
# clients, each side with 32 connections. The server and the clients run on cores of
# their own (the clients on the last CLIENT_CORES, the server on the ones before them),
# and each client runs one thread per core it has: pgbench -j, the store's event loops.
# The sides run in turns, ROUNDS times; each turn prints lookups per second, the client's
# CPU per lookup and the server's, and the last lines the ratios over all turns.
#
#   bench/quiz_store/run.sh [BUILD_DIR]      # default: build
#   QUIZ_BENCH_SECONDS=10 QUIZ_BENCH_ROUNDS=3 QUIZ_BUILD_JOBS=4 bench/quiz_store/run.sh
#   QUIZ_BENCH_LOOKUP_TIMEOUT_MS=0 bench/quiz_store/run.sh   # lookups without a deadline
#   QUIZ_BENCH_TSV=out.tsv ...   # also writes "side<TAB>lookups/s<TAB>cpu_us/lookup" lines
#   CLIENT_CORES=4 FIRST_CPU=0 ...   # the clients' cores (4), the server's first core (0)
#   BASELINE=other/quiz_store_bench ...   # another build's store as a third side, in the
#                                         # same rounds
#
# The store's lookups run as the service's do, each under the default lookup deadline
# (POSTGRES_LOOKUP_TIMEOUT, 5 s). Targets: at least 0.9x pgbench's rate, at most 1.4x
# its CPU per lookup. The server's CPU per lookup shows whether it is the limit: its
# cores are busy at about rate x server_us / 1e6.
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

# The lookup statement exactly, its parameters as pgbench variables: both bound as
# parameters, as the store binds them (a literal account would spare pgbench's server the
# second one).
script="$work/lookup.sql"
{
  echo "\\set id random(1, $rows)"
  echo "-- name: GetQuizById :one"
  echo "SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count FROM quiz WHERE id=:id AND accountId=:account"
} >"$script"

# Cores: the server and the clients each on cores of their own, the same for both sides,
# so that neither client takes the server's cores (nor the other's) in its own way. The
# clients get the last CLIENT_CORES cores and run one thread per core (pgbench -j, the
# store's event loops); the server gets the cores from FIRST_CPU up to them. The server's
# backends are forked by the postmaster, and inherit its pinning.
total="$(nproc)"
client_cores="${CLIENT_CORES:-4}"
first_cpu="${FIRST_CPU:-0}"
if ((total - client_cores - first_cpu < 1 || client_cores < 1)); then
  echo "quiz_store bench: $client_cores client cores from core $first_cpu leave none for the server ($total cores)" >&2
  exit 1
fi
client_cpus="$((total - client_cores))-$((total - 1))"
server_cpus="$first_cpu-$((total - client_cores - 1))"
postmaster="$(head -n 1 "$work/postgres/data/postmaster.pid")"
for pid in "$postmaster" $(pgrep -P "$postmaster"); do taskset -a -pc "$server_cpus" "$pid" >/dev/null; done
loops="$client_cores"
jobs=$((clients < loops ? clients : loops))
echo "server: PostgreSQL $(psql -X -At "$url" -c 'SHOW server_version') on cores $server_cpus, clients on cores $client_cpus, ${seconds}s per turn"
echo "pgbench -M prepared -c $clients -j $jobs; quiz store: $clients callers over $loops loops, pool_max_conns=$clients"
printf '%-6s %-12s %12s %14s %14s\n' round client lookups/s cpu_us/lookup server_us/lkp

# The server's CPU in seconds: what its ended backends used (the postmaster's reaped
# children, as the kernel counts them), and the postmaster's own.
ticks="$(getconf CLK_TCK)"
server_cpu() {
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13 + $14 + $15) / t }' "/proc/$postmaster/stat"
}
# Backends end once their client closes; the postmaster counts them once it reaped them.
server_cpu_after() {
  sleep 0.3
  server_cpu
}

# Totals per side (lookups, seconds, CPU seconds), by the side's name.
declare -A total_n total_s total_cpu
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
row() { awk -v r="$1" -v c="$2" -v n="$3" -v s="$4" -v cpu="$5" \
  -v sc="$6" -v all="$7" 'BEGIN { printf "%-6s %-12s %12.0f %14.1f %14.1f\n", r, c, n / s, cpu * 1e6 / n, sc * 1e6 / all }'; }
tally() {
  total_n[$1]=$(add "${total_n[$1]:-0}" "$2")
  total_s[$1]=$(add "${total_s[$1]:-0}" "$3")
  total_cpu[$1]=$(add "${total_cpu[$1]:-0}" "$4")
}

# One turn of the quiz store built as BINARY, under the side's name.
store_turn() {
  local name="$1" binary="$2" before line n s cpu warmup
  before="$(server_cpu)"
  line="$(QUIZ_TEST_POSTGRES_URL="$url pool_max_conns=$clients" QUIZ_BENCH_ROWS="$rows" \
    QUIZ_BENCH_CALLERS="$clients" QUIZ_BENCH_LOOPS="$loops" QUIZ_BENCH_SECONDS="$seconds" \
    taskset -c "$client_cpus" "$binary")"
  n="$(sed -n 's/.*lookups=\([0-9]*\).*/\1/p' <<<"$line")"
  s="$(sed -n 's/.* seconds=\([0-9.]*\) .*/\1/p' <<<"$line")"
  cpu="$(sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p' <<<"$line")"
  warmup="$(sed -n 's/.*warmup=\([0-9]*\).*/\1/p' <<<"$line")"
  # The server also answered the warm-up's lookups.
  row "$round" "$name" "$n" "$s" "$cpu" "$(add "$(server_cpu_after)" "-$before")" "$(add "$n" "$warmup")"
  tally "$name" "$n" "$s" "$cpu"
}

sides=(pgbench "quiz store")
[ -z "${BASELINE:-}" ] || sides+=(baseline)
for round in $(seq 1 "$rounds"); do
  # pgbench's own CPU (user and system), from the shell's timing of it.
  TIMEFORMAT='%3U %3S'
  before="$(server_cpu)"
  { time taskset -c "$client_cpus" pgbench -n -M prepared -D account=bench -f "$script" -c "$clients" -j "$jobs" \
      -T "$seconds" "$url" >"$work/pgbench.out" 2>/dev/null; } 2>"$work/pgbench.time"
  n="$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$work/pgbench.out")"
  tps="$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$work/pgbench.out")"
  cpu="$(awk '{ print $1 + $2 }' "$work/pgbench.time")"
  s="$(awk -v n="$n" -v t="$tps" 'BEGIN { printf "%.6f", n / t }')"
  row "$round" pgbench "$n" "$s" "$cpu" "$(add "$(server_cpu_after)" "-$before")" "$n"
  tally pgbench "$n" "$s" "$cpu"

  store_turn "quiz store" "$build/bench/quiz_store/quiz_store_bench"
  [ -z "${BASELINE:-}" ] || store_turn baseline "$BASELINE"
done

: >"${QUIZ_BENCH_TSV:-/dev/null}"
for side in "${sides[@]}"; do
  awk -v side="$side" -v n="${total_n[$side]}" -v s="${total_s[$side]}" -v c="${total_cpu[$side]}" \
    'BEGIN { printf "%-6s %-12s %12.0f %14.1f\n", "all", side, n / s, c * 1e6 / n }'
  [ -z "${QUIZ_BENCH_TSV:-}" ] || awk -v side="$side" -v n="${total_n[$side]}" -v s="${total_s[$side]}" \
    -v c="${total_cpu[$side]}" 'BEGIN { printf "%s\t%.0f\t%.1f\n", side, n / s, c * 1e6 / n }' >>"$QUIZ_BENCH_TSV"
done
for side in "${sides[@]:1}"; do
  awk -v side="$side" -v pn="${total_n[pgbench]}" -v ps="${total_s[pgbench]}" -v pc="${total_cpu[pgbench]}" \
    -v qn="${total_n[$side]}" -v qs="${total_s[$side]}" -v qc="${total_cpu[$side]}" 'BEGIN {
    printf "ratio, %s / pgbench: rate %.2fx (target >= 0.9x), CPU per lookup %.2fx (target <= 1.4x)\n",
      side, (qn / qs) / (pn / ps), (qc / qn) / (pc / pn)
  }'
done
