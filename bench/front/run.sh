#!/usr/bin/env bash
# The service's HTTP front next to nginx on the same cores, and its peak memory under
# many large uploads. Not part of CI; anyone can rerun it:
#
#   bench/front/run.sh                 # build dir ./build, 3 runs of 10 s per side
#   RUNS=5 DURATION=20s CORES="1 4" BUILD_DIR=build-rel bench/front/run.sh
#   CASES="auth" bench/front/run.sh    # only some of: 401 auth rss
#   FIRST_CPU=2 bench/front/run.sh     # servers from core 2 up (cores 0-1 left to other work)
#   PROFILE=1 CASES=none bench/front/run.sh  # per request, for both sides at each core count:
#                                      # system calls (strace -c -f), allocations (calls
#                                      # of malloc, through a perf probe), instructions
#                                      # (PROFILE_CASE=auth: of the authenticated case)
#   FRONT_TSV=out.tsv bench/front/run.sh  # also append each row, tab-separated, to out.tsv
#   BASELINE=/tmp/old/quiz-assets bench/front/run.sh  # a third side in the same rounds:
#                                      # another build's binary (an earlier commit), so
#                                      # that before and after are read in one run; the
#                                      # tables and the profile get its columns and rows
#                                      # (for bench/report): see tsv_row
#   PERF=1 bench/front/run.sh          # also record a call-graph profile (PERF_CALLGRAPH=
#                                      # dwarf for one through libcrypto) of the
#                                      # authenticated case on one core (PERF_CASE=401:
#                                      # of the request without Authorization;
#                                      # PERF_CORES=4: on four; PERF_EVENT=malloc:
#                                      # of the calls of malloc rather than of time;
#                                      # PERF_SECONDS=1: a shorter record; PERF_SIDE=
#                                      # nginx: of nginx's workers, for comparison)
#
# For each core count the service and nginx are pinned, in turn, to the same cores and
# driven by `wrk -t4 -c64` pinned to four other cores; the two sides alternate, RUNS
# times each, and the medians are printed as markdown tables:
#   1. PUT without Authorization: the service's 401 "no JWT found"; nginx `return 401`.
#   2. PUT /quiz/none with a valid RS256 token: the service verifies it and answers 404;
#      nginx `return 404`. Beside it, OpenSSL's bare verify and the middleware's whole
#      check (warm and with cold caches) from bench/auth, and the floor
#      1.5 x bare verify + nginx per request.
# Each table reads the same runs two ways, each ratio >= 1.0 when the service is at
# least as good as its peer:
#   by throughput: requests per second, the service's against nginx's; for the token
#     case against the floor's, cores x 1e6 / (1.5 x bare verify + nginx's cores x 1e6 /
#     its req/s) per second. This is the figure a client sees, and the one that suffers
#     first from a wake-up or a write more per request.
#   by CPU: the server's own CPU time per request (all its threads and processes),
#     nginx's (or the floor's, 1.5 x bare verify + nginx's) over the service's. It stays
#     a fair figure when other work shares the cores.
# The bare verify counts with its CPU time in both (its real time on a shared machine
# is mostly other work's). The machine's load average is printed beside each row: the
# two sides alternate, so both see the same load, but a busy machine lowers both.
#   3. Peak resident memory (VmHWM) of a fresh service while 64 clients each upload a
#      60 MiB image at once, with PostgreSQL and the test store from scripts/lib.
# Installs nginx-light, wrk and linux-perf when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${BUILD_DIR:-$root/build}" 2>/dev/null && pwd || echo "${BUILD_DIR:-$root/build}")"
runs="${RUNS:-3}"
duration="${DURATION:-10s}"
uploads="${UPLOADS:-64}"
upload_mib="${UPLOAD_MIB:-60}"
wrk_threads=4

# --- tools -----------------------------------------------------------------------------
need=()
for p in nginx-light wrk linux-perf; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  echo "front: installing ${need[*]}" >&2
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  [ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
  "${as_root[@]}" apt-get update -qq
  # No daemon is wanted from the package: nginx runs only as this script starts it.
  "${as_root[@]}" RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=/dev/null
source "$root/scripts/lib/common.sh"
build_targets "$build" "${JOBS:-4}" quiz-assets auth_bench

# --- cores -----------------------------------------------------------------------------
# Servers get cores from FIRST_CPU (default 0) up, wrk the last ones; a core count that
# would overlap is left out. FIRST_CPU keeps the servers off cores other work is pinned to.
first_cpu="${FIRST_CPU:-0}"
total="$(nproc)"
wrk_first=$((total - wrk_threads))
if ((wrk_first < 1)); then
  echo "front: needs at least $((wrk_threads + 1)) cores, this machine has $total" >&2
  exit 1
fi
wrk_cpus="$wrk_first-$((total - 1))"
core_counts=()
for c in ${CORES:-1 4 8}; do
  ((first_cpu + c <= wrk_first)) && core_counts+=("$c")
done
((${#core_counts[@]})) || core_counts=("$((wrk_first - first_cpu))")
server_cpus() { echo "$first_cpu-$((first_cpu + $1 - 1))"; }

# --- servers ---------------------------------------------------------------------------
work="$(scratch_dir front-bench)"
# shellcheck source=/dev/null
source "$root/scripts/lib/postgres.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/s3store.sh"

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  s3store_stop || true
  postgres_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until something accepts on 127.0.0.1:$1 while process $2 lives.
wait_listening() {
  local port="$1" pid="$2" i
  for i in $(seq 1 300); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

postgres_start "$work/postgres" >/dev/null
s3store_start "$work/store"

# A key pair and a token valid for a day; the service gets the public half only.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/jwt.key" 2>/dev/null
openssl pkey -in "$work/jwt.key" -pubout -out "$work/jwt.pub"
account="front-bench-account"
token="$(mint_token "$work/jwt.key" "$account" 86400)"
quiz_id=1
psql -X -q -v ON_ERROR_STOP=1 "$QUIZ_TEST_POSTGRES_URL" -c \
  "INSERT INTO quiz (id, qid, accountid, name) VALUES ($quiz_id, '$(python3 -c 'import uuid; print(uuid.uuid4())')', '$account', 'Front bench')"

baseline="${BASELINE:-}"
if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
  echo "front: BASELINE $baseline is no executable" >&2
  exit 1
fi

# Starts the service (binary $2, else this build's) pinned to cpu list $1 on a free port;
# sets server_pid, port.
start_service() {
  port="$(free_port)"
  mkdir -p "$work/service"
  (cd "$work/service" && exec env -i PATH=/usr/bin:/bin IS_PROD=false IS_PROD_LOG=true \
    POSTGRES_URL="$QUIZ_TEST_POSTGRES_URL" S3_ENDPOINT="$QUIZ_TEST_S3_ENDPOINT" \
    S3_ACCESS_KEY="$QUIZ_TEST_S3_ACCESS_KEY" S3_SECRET_KEY="$QUIZ_TEST_S3_SECRET_KEY" \
    CLIENT_HTTP_URL="127.0.0.1:$port" PUBLIC_ACCESS_SECRET_KEY="$(cat "$work/jwt.pub")" \
    taskset -c "$1" "${2:-$build/quiz-assets}") >"$work/service.log" 2>&1 &
  server_pid=$!
  wait_listening "$port" "$server_pid" || {
    echo "front: the service did not start; its log:" >&2
    cat "$work/service.log" >&2
    exit 1
  }
}

# Starts nginx with $2 workers pinned to cpu list $1; sets server_pid, port.
start_nginx() {
  port="$(free_port)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$port;
    location / { return 401 "no JWT found"; }
    location = /quiz/none { return 404 "Cannot PUT /quiz/none"; }
  }
}
EOF
  taskset -c "$1" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" \
    >"$work/nginx/out.log" 2>&1 &
  server_pid=$!
  wait_listening "$port" "$server_pid" || {
    echo "front: nginx did not start; its log:" >&2
    cat "$work/nginx/out.log" "$work/nginx/error.log" >&2 2>/dev/null || true
    exit 1
  }
}

# --- load ------------------------------------------------------------------------------
cat >"$work/put.lua" <<'EOF'
wrk.method = "PUT"
EOF
cat >"$work/put-token.lua" <<EOF
wrk.method = "PUT"
wrk.headers["Authorization"] = "Bearer $token"
EOF

# The answer's status and body, to be sure both sides answer what is measured.
probe() {
  local path="$1" auth="$2"
  if [ -n "$auth" ]; then
    curl -s -X PUT -H "Authorization: Bearer $auth" -w ' %{http_code}' "http://127.0.0.1:$port$path"
  else
    curl -s -X PUT -w ' %{http_code}' "http://127.0.0.1:$port$path"
  fi
}

# CPU time, in clock ticks, that the server has used so far: all threads of the process
# and, for nginx, its worker processes too.
cpu_ticks() {
  local pid total=0 fields
  for pid in "$server_pid" $(pgrep -P "$server_pid" || true); do
    fields="$(cut -d')' -f2 "/proc/$pid/stat" 2>/dev/null)" || continue
    # After the command: state is field 1, utime field 12, stime field 13.
    total=$((total + $(echo "$fields" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
clock_tick="$(getconf CLK_TCK)"

# `wrk` against the running server: "req/s cpu-us-per-request". The CPU time is the
# server's own, so it stays a fair figure when other work shares the cores.
drive() {
  local path="$1" script="$2" out before after
  before="$(cpu_ticks)"
  out="$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d"$duration" -s "$script" \
    "http://127.0.0.1:$port$path")"
  after="$(cpu_ticks)"
  if echo "$out" | grep -q 'Socket errors'; then
    echo "front: wrk reported socket errors: $(echo "$out" | grep 'Socket errors')" >&2
  fi
  local rps requests
  rps="$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')"
  requests="$(echo "$out" | awk '/ requests in / {print $1}')"
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$clock_tick" \
    'BEGIN { printf "%s %.2f\n", r, t * 1e6 / hz / n }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One case at one core count, the sides alternating; prints the medians
# "service-req/s nginx-req/s service-cpu-us nginx-cpu-us", and with a BASELINE
# "baseline-req/s baseline-cpu-us" after them.
measure() {
  local cores="$1" path="$2" script="$3" want="$4" auth="$5" i got rps cpu
  local s=() n=() sc=() nc=() b=() bc=()
  for i in $(seq 1 "$runs"); do
    if [ -n "$baseline" ]; then
      start_service "$(server_cpus "$cores")" "$baseline"
      got="$(probe "$path" "$auth")"
      [ "$got" = "$want" ] || { echo "front: the baseline answered '$got', not '$want'" >&2; exit 1; }
      read -r rps cpu < <(drive "$path" "$script")
      b+=("$rps") bc+=("$cpu")
      stop_server
    fi
    start_service "$(server_cpus "$cores")"
    got="$(probe "$path" "$auth")"
    [ "$got" = "$want" ] || { echo "front: the service answered '$got', not '$want'" >&2; exit 1; }
    read -r rps cpu < <(drive "$path" "$script")
    s+=("$rps") sc+=("$cpu")
    stop_server
    start_nginx "$(server_cpus "$cores")" "$cores"
    probe "$path" "$auth" >/dev/null
    read -r rps cpu < <(drive "$path" "$script")
    n+=("$rps") nc+=("$cpu")
    stop_server
  done
  local medians
  medians="$(median "${s[@]}") $(median "${n[@]}") $(median "${sc[@]}") $(median "${nc[@]}")"
  [ -z "$baseline" ] || medians="$medians $(median "${b[@]}") $(median "${bc[@]}")"
  echo "$medians"
}

# The baseline's columns of a table row: its req/s and CPU us/req, and its ratios read as
# the service's are, against nginx's req/s $3 and CPU us/req $4 (or the floor's).
baseline_cells() {
  [ -n "$baseline" ] || return 0
  printf '%s\n' "$(printf '%.0f' "$1")" "$2" "$(ratio "$1" "$3")" "$(ratio "$4" "$2")"
}
baseline_columns=()
[ -z "$baseline" ] || baseline_columns=("baseline req/s" "baseline CPU us/req" \
  "baseline ratio by throughput" "baseline ratio by CPU")

# "real-us cpu-us" per iteration of a bench/auth case on one pinned thread.
middleware_us() {
  taskset -c "$first_cpu" "$build/bench/auth/auth_bench" --benchmark_format=csv \
    --benchmark_filter="^$1/real_time/threads:1\$" --benchmark_min_time=2 2>/dev/null |
    awk -F, -v name="$1/real_time/threads:1" '$1 ~ name {
      u = $5; gsub(/"/, "", u); f = u == "ns" ? 0.001 : u == "ms" ? 1000 : 1
      printf "%.1f %.1f\n", $3 * f, $4 * f }'
}

wanted() { [[ " ${CASES:-401 auth rss} " == *" $1 "* ]]; }
cpu_note="CPU us/req: the server's own CPU time (all its threads and processes) per request."
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "front: $total cores, servers on $first_cpu.., wrk -t$wrk_threads -c64 on $wrk_cpus, $runs x $duration per side, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# A markdown table's head: the title, any notes, then the columns (one argument each).
table_head() {
  local title="$1" notes="$2" rule=""
  shift 2
  printf '\n### %s\n\n' "$title"
  [ -z "$notes" ] || printf '%s\n\n' "$notes"
  printf '|'
  for column in "$@"; do
    printf ' %s |' "$column"
    rule="$rule---|"
  done
  printf '\n|%s\n' "$rule"
}
# With FRONT_TSV, one line of tab-separated fields appended to it: the case (401, auth,
# rss) and then that case's figures, in the order of its table_row below.
tsv_row() {
  [ -z "${FRONT_TSV:-}" ] || (IFS=$'\t' && echo "$*") >>"$FRONT_TSV"
}
# One table row from its cells.
table_row() {
  printf '|'
  printf ' %s |' "$@"
  printf '\n'
}

# The one-minute load average now.
load_now() { cut -d' ' -f1 /proc/loadavg; }

if wanted 401; then
  table_head "PUT without Authorization (401)" "$cpu_note" \
    cores "quiz-assets req/s" "nginx req/s" "ratio by throughput" "quiz-assets CPU us/req" \
    "nginx CPU us/req" "ratio by CPU" "${baseline_columns[@]}" "load before, after"
  for c in "${core_counts[@]}"; do
    load_before="$(load_now)"
    read -r s n sc nc bs bsc < <(measure "$c" /quiz/putImages "$work/put.lua" "no JWT found 401" "")
    mapfile -t extra < <(baseline_cells "${bs:-}" "${bsc:-}" "$n" "$nc")
    table_row "$c" "$(printf '%.0f' "$s")" "$(printf '%.0f' "$n")" "$(ratio "$s" "$n")" "$sc" "$nc" \
      "$(ratio "$nc" "$sc")" "${extra[@]}" "$load_before, $(load_now)"
    tsv_row 401 "$c" "$s" "$n" "$sc" "$nc"
  done
fi

if wanted auth; then
  read -r bare bare_cpu < <(middleware_us BM_BareVerify)
  read -r whole whole_cpu < <(middleware_us BM_WholeCheck)
  read -r cold cold_cpu < <(middleware_us BM_WholeCheckColdCaches)
  # Absent from a build older than the kept key.
  read -r kept kept_cpu < <(middleware_us BM_WholeCheckKeptKeyColdCaches) || kept=n/a kept_cpu=n/a
  table_head "PUT /quiz/none with a valid RS256 token (404 after verification)" \
    "bench/auth on core 0, real (CPU) us: bare RS256 verify $bare ($bare_cpu), whole \
middleware check $whole ($whole_cpu), with cold caches as in a server $cold ($cold_cpu), \
with the key kept as a server's loop keeps it and cold caches $kept ($kept_cpu). \
Floor by throughput: cores x 1e6 / (1.5 x bare verify CPU + cores x 1e6 / nginx req/s) \
req/s; by CPU: 1.5 x bare verify CPU + nginx CPU us/req. $cpu_note" \
    cores "quiz-assets req/s" "nginx req/s" "floor req/s" "ratio to the floor by throughput" \
    "quiz-assets CPU us/req" "nginx CPU us/req" "floor CPU us/req" "ratio to the floor by CPU" \
    "${baseline_columns[@]}" "load before, after"
  for c in "${core_counts[@]}"; do
    load_before="$(load_now)"
    read -r s n sc nc bs bsc < <(measure "$c" /quiz/none "$work/put-token.lua" "Cannot PUT /quiz/none 404" "$token")
    floor_rps="$(awk -v b="$bare_cpu" -v n="$n" -v c="$c" 'BEGIN { printf "%.0f", c * 1e6 / (1.5 * b + c * 1e6 / n) }')"
    floor="$(awk -v b="$bare_cpu" -v n="$nc" 'BEGIN { printf "%.1f", 1.5 * b + n }')"
    mapfile -t extra < <(baseline_cells "${bs:-}" "${bsc:-}" "$floor_rps" "$floor")
    table_row "$c" "$(printf '%.0f' "$s")" "$(printf '%.0f' "$n")" "$floor_rps" \
      "$(ratio "$s" "$floor_rps")" "$sc" "$nc" "$floor" "$(ratio "$floor" "$sc")" \
      "${extra[@]}" "$load_before, $(load_now)"
    tsv_row auth "$c" "$s" "$n" "$sc" "$nc" "$floor"
  done
fi

# --- per-request profile ---------------------------------------------------------------
# The process ids of the running server: the service's threads, or nginx's workers.
server_tasks() {
  local pid
  for pid in "$server_pid" $(pgrep -P "$server_pid" || true); do
    ls "/proc/$pid/task"
  done
}
# wrk for $1 against the running server; prints the number of requests it made.
requests_in() {
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d"$1" -s "$profile_script" \
    "http://127.0.0.1:$port$profile_path" | awk '/ requests in / {print $1}'
}
# "syscalls allocations instructions" per request of the running server.
profile_running() {
  local tasks=() attach=() task out requests calls counts
  mapfile -t tasks < <(server_tasks)
  for task in "${tasks[@]}"; do attach+=(-p "$task"); done
  out="$work/strace.out"
  strace -c -f -o "$out" "${attach[@]}" 2>/dev/null &
  local strace_pid=$!
  sleep 1
  requests="$(requests_in 3s)"
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  # The total line: % time, seconds, usecs/call, calls, [errors,] "total".
  calls="$(awk '$NF == "total" {print $4}' "$out")"
  sleep 1
  perf stat -x, -e instructions,probe_libc:malloc -o "$work/stat.out" \
    -p "$(IFS=,; echo "${tasks[*]}")" 2>/dev/null &
  local perf_pid=$!
  sleep 1
  local perf_requests
  perf_requests="$(requests_in 5s)"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  counts="$(awk -F, '$3 == "instructions" {i = $1} $3 == "probe_libc:malloc" {m = $1}
    END {print m + 0, i + 0}' "$work/stat.out")"
  read -r mallocs instructions <<<"$counts"
  # A machine without a performance-monitoring unit (most virtual ones) counts no
  # instructions: "n/a", not 0.
  awk -v c="$calls" -v r="$requests" -v m="$mallocs" -v i="$instructions" -v pr="$perf_requests" \
    'BEGIN { printf "%.2f %.2f %s\n", c / r, m / pr, (i > 0 ? sprintf("%.0f", i / pr) : "n/a") }'
}

if [ -n "${PROFILE:-}" ]; then
  libc="$(ldd "$build/quiz-assets" | awk '/libc\.so/ {print $3}')"
  perf probe -q -d probe_libc:malloc 2>/dev/null || true
  perf probe -q -x "$libc" --add malloc
  profile_script="$work/put.lua" profile_path=/quiz/putImages
  profile_title="PUT without Authorization (401)"
  if [ "${PROFILE_CASE:-401}" = auth ]; then
    profile_script="$work/put-token.lua" profile_path=/quiz/none
    profile_title="PUT /quiz/none with a valid RS256 token (404)"
  fi
  table_head "Per request: $profile_title" \
    "System calls counted by strace -c -f (which slows both sides alike), allocations as \
calls of malloc and instructions (user and kernel) by perf stat, all threads or workers." \
    cores side "system calls" allocations instructions
  for c in "${core_counts[@]}"; do
    start_service "$(server_cpus "$c")"
    read -r calls mallocs instructions < <(profile_running)
    stop_server
    table_row "$c" quiz-assets "$calls" "$mallocs" "$instructions"
    start_nginx "$(server_cpus "$c")" "$c"
    read -r calls mallocs instructions < <(profile_running)
    stop_server
    table_row "$c" nginx "$calls" "$mallocs" "$instructions"
    if [ -n "$baseline" ]; then
      start_service "$(server_cpus "$c")" "$baseline"
      read -r calls mallocs instructions < <(profile_running)
      stop_server
      table_row "$c" baseline "$calls" "$mallocs" "$instructions"
    fi
  done
  perf probe -q -d probe_libc:malloc || true
fi

if [ -n "${PERF:-}" ]; then
  perf_out="${PERF_OUT:-/tmp/front-bench-perf.data}"
  perf_script="$work/put-token.lua" perf_path=/quiz/none perf_case="the authenticated case"
  if [ "${PERF_CASE:-auth}" = 401 ]; then
    perf_script="$work/put.lua" perf_path=/quiz/putImages perf_case="the 401 case"
  fi
  perf_pids=()
  if [ "${PERF_SIDE:-}" = nginx ]; then
    start_nginx "$(server_cpus "${PERF_CORES:-1}")" "${PERF_CORES:-1}"
    mapfile -t perf_pids < <(pgrep -P "$server_pid")
  else
    start_service "$(server_cpus "${PERF_CORES:-1}")"
    perf_pids=("$server_pid")
  fi
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d20s -s "$perf_script" \
    "http://127.0.0.1:$port$perf_path" >/dev/null &
  wrk_pid=$!
  sleep 3
  perf_event=()
  if [ "${PERF_EVENT:-}" = malloc ]; then
    perf probe -q -d probe_libc:malloc 2>/dev/null || true
    perf probe -q -x "$(ldd "$build/quiz-assets" | awk '/libc\.so/ {print $3}')" --add malloc
    perf_event=(-e probe_libc:malloc)
  fi
  perf record "${perf_event[@]}" --call-graph "${PERF_CALLGRAPH:-fp}" -o "$perf_out" \
    -p "$(IFS=,; echo "${perf_pids[*]}")" -- sleep "${PERF_SECONDS:-10}" >/dev/null 2>&1 || true
  [ -z "${PERF_EVENT:-}" ] || perf probe -q -d probe_libc:malloc || true
  wait "$wrk_pid" || true
  stop_server
  echo
  echo "profile of $perf_case on ${PERF_CORES:-1} core(s)${PERF_SIDE:+, $PERF_SIDE}: $perf_out"
fi

# --- memory ----------------------------------------------------------------------------
wanted rss || exit 0
head -c $((upload_mib * 1024 * 1024)) /dev/zero | tr '\0' 'q' >"$work/big.png"
mem_cpus="$(server_cpus "${core_counts[-1]}")"
start_service "$mem_cpus"
idle="$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")"
upload_pids=()
for i in $(seq 1 "$uploads"); do
  curl -s -o /dev/null -w '%{http_code}\n' -X PUT -H "Authorization: Bearer $token" \
    -F quiz="$quiz_id" -F "image=@$work/big.png" "http://127.0.0.1:$port/quiz/putImages" \
    >"$work/upload.$i" &
  upload_pids+=($!)
done
for i in "${upload_pids[@]}"; do wait "$i" || true; done
peak="$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")"
ok="$(cat "$work"/upload.* | grep -c '^200$' || true)"
stop_server
table_head "Peak resident memory, $uploads concurrent ${upload_mib} MiB image uploads (cores $mem_cpus)" "" \
  "uploads answered 200" "idle VmHWM MiB" "peak VmHWM MiB"
table_row "$ok of $uploads" "$((idle / 1024))" "$((peak / 1024))"
tsv_row rss "$uploads" "$upload_mib" "$ok" "$((idle / 1024))" "$((peak / 1024))"
