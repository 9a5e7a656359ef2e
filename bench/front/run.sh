#!/usr/bin/env bash
# The service's HTTP front next to nginx on the same cores, and its peak memory under
# many large uploads. Not part of CI; anyone can rerun it:
#
#   bench/front/run.sh                 # build dir ./build, 3 runs of 10 s per side
#   RUNS=5 DURATION=20s CORES="1 4" BUILD_DIR=build-rel bench/front/run.sh
#   CASES="auth" bench/front/run.sh    # only some of: 401 auth rss
#   FRONT_TSV=out.tsv bench/front/run.sh  # also append each row, tab-separated, to out.tsv
#                                      # (for bench/report): see tsv_row
#   PERF=1 bench/front/run.sh          # also record a call-graph profile (PERF_CALLGRAPH=
#                                      # dwarf for one through libcrypto) of the
#                                      # authenticated case on one core (PERF_CASE=401:
#                                      # of the request without Authorization)
#
# For each core count the service and nginx are pinned, in turn, to the same cores and
# driven by `wrk -t4 -c64` pinned to other cores; the two sides alternate, RUNS times
# each, and the medians are printed as markdown tables:
#   1. PUT without Authorization: the service's 401 "no JWT found"; nginx `return 401`.
#   2. PUT /quiz/none with a valid RS256 token: the service verifies it and answers 404;
#      nginx `return 404`. Beside it, OpenSSL's bare verify and the middleware's whole
#      check (warm and with cold caches) from bench/auth, and the floor
#      1.5 x bare verify + nginx per request.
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
# Servers get cores from 0 up, wrk the last ones; a core count that would overlap is
# left out.
total="$(nproc)"
wrk_first=$((total - wrk_threads))
if ((wrk_first < 1)); then
  echo "front: needs at least $((wrk_threads + 1)) cores, this machine has $total" >&2
  exit 1
fi
wrk_cpus="$wrk_first-$((total - 1))"
core_counts=()
for c in ${CORES:-1 4 8}; do
  ((c <= wrk_first)) && core_counts+=("$c")
done
((${#core_counts[@]})) || core_counts=("$wrk_first")
server_cpus() { echo "0-$(($1 - 1))"; }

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

# Starts the service pinned to cpu list $1 on a free port; sets server_pid, port.
start_service() {
  port="$(free_port)"
  mkdir -p "$work/service"
  (cd "$work/service" && exec env -i PATH=/usr/bin:/bin IS_PROD=false IS_PROD_LOG=true \
    POSTGRES_URL="$QUIZ_TEST_POSTGRES_URL" S3_ENDPOINT="$QUIZ_TEST_S3_ENDPOINT" \
    S3_ACCESS_KEY="$QUIZ_TEST_S3_ACCESS_KEY" S3_SECRET_KEY="$QUIZ_TEST_S3_SECRET_KEY" \
    CLIENT_HTTP_URL="127.0.0.1:$port" PUBLIC_ACCESS_SECRET_KEY="$(cat "$work/jwt.pub")" \
    taskset -c "$1" "$build/quiz-assets") >"$work/service.log" 2>&1 &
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
    'BEGIN { printf "%s %.1f\n", r, t * 1e6 / hz / n }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One case at one core count, both sides alternating; prints the medians
# "service-req/s nginx-req/s service-cpu-us nginx-cpu-us".
measure() {
  local cores="$1" path="$2" script="$3" want="$4" auth="$5" i got rps cpu
  local s=() n=() sc=() nc=()
  for i in $(seq 1 "$runs"); do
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
  echo "$(median "${s[@]}") $(median "${n[@]}") $(median "${sc[@]}") $(median "${nc[@]}")"
}

# "real-us cpu-us" per iteration of a bench/auth case on one pinned thread.
middleware_us() {
  taskset -c 0 "$build/bench/auth/auth_bench" --benchmark_format=csv \
    --benchmark_filter="^$1/real_time/threads:1\$" --benchmark_min_time=2 2>/dev/null |
    awk -F, -v name="$1/real_time/threads:1" '$1 ~ name {
      u = $5; gsub(/"/, "", u); f = u == "ns" ? 0.001 : u == "ms" ? 1000 : 1
      printf "%.1f %.1f\n", $3 * f, $4 * f }'
}

wanted() { [[ " ${CASES:-401 auth rss} " == *" $1 "* ]]; }
cpu_note="CPU us/req: the server's own CPU time (all its threads and processes) per request."
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "front: $total cores, servers on 0.., wrk -t$wrk_threads -c64 on $wrk_cpus, $runs x $duration per side" >&2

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

if wanted 401; then
  table_head "PUT without Authorization (401)" "$cpu_note" \
    cores "quiz-assets req/s" "nginx req/s" ratio "quiz-assets CPU us/req" "nginx CPU us/req"
  for c in "${core_counts[@]}"; do
    read -r s n sc nc < <(measure "$c" /quiz/putImages "$work/put.lua" "no JWT found 401" "")
    table_row "$c" "$(printf '%.0f' "$s")" "$(printf '%.0f' "$n")" "$(ratio "$s" "$n")" "$sc" "$nc"
    tsv_row 401 "$c" "$s" "$n" "$sc" "$nc"
  done
fi

if wanted auth; then
  read -r bare bare_cpu < <(middleware_us BM_BareVerify)
  read -r whole whole_cpu < <(middleware_us BM_WholeCheck)
  read -r cold cold_cpu < <(middleware_us BM_WholeCheckColdCaches)
  table_head "PUT /quiz/none with a valid RS256 token (404 after verification)" \
    "bench/auth on core 0, real (CPU) us: bare RS256 verify $bare ($bare_cpu), whole \
middleware check $whole ($whole_cpu), with cold caches as in a server $cold ($cold_cpu). \
Floor: 1.5 x bare verify CPU + nginx CPU us/req. $cpu_note" \
    cores "quiz-assets req/s" "nginx req/s" ratio "quiz-assets CPU us/req" "nginx CPU us/req" \
    "floor us/req" "quiz-assets / floor"
  for c in "${core_counts[@]}"; do
    read -r s n sc nc < <(measure "$c" /quiz/none "$work/put-token.lua" "Cannot PUT /quiz/none 404" "$token")
    floor="$(awk -v b="$bare_cpu" -v n="$nc" 'BEGIN { printf "%.1f", 1.5 * b + n }')"
    table_row "$c" "$(printf '%.0f' "$s")" "$(printf '%.0f' "$n")" "$(ratio "$s" "$n")" \
      "$sc" "$nc" "$floor" "$(ratio "$sc" "$floor")"
    tsv_row auth "$c" "$s" "$n" "$sc" "$nc" "$floor"
  done
fi

if [ -n "${PERF:-}" ]; then
  perf_out="${PERF_OUT:-/tmp/front-bench-perf.data}"
  perf_script="$work/put-token.lua" perf_path=/quiz/none perf_case="the authenticated case"
  if [ "${PERF_CASE:-auth}" = 401 ]; then
    perf_script="$work/put.lua" perf_path=/quiz/putImages perf_case="the 401 case"
  fi
  start_service 0
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d20s -s "$perf_script" \
    "http://127.0.0.1:$port$perf_path" >/dev/null &
  wrk_pid=$!
  sleep 3
  perf record --call-graph "${PERF_CALLGRAPH:-fp}" -o "$perf_out" -p "$server_pid" -- sleep 10 >/dev/null 2>&1 || true
  wait "$wrk_pid" || true
  stop_server
  echo
  echo "profile of $perf_case on one core: $perf_out"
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
