# The S3-compatible test store (s3rver, pinned in tests/s3store) on loopback.
# Sourced by scripts/test and the benchmark runners:
#
#   source scripts/lib/s3store.sh; s3store_start DIR; ...; s3store_stop
#   s3store_pids                 # the running store's PID
#
# s3store_start exports QUIZ_TEST_S3_ENDPOINT (127.0.0.1:PORT), QUIZ_TEST_S3_ACCESS_KEY
# and QUIZ_TEST_S3_SECRET_KEY, and keeps the store's files and log under DIR. With
# S3STORE_CPUS set (a taskset list such as "14"), the store runs on those CPUs only.

_s3store_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
_s3store_pid=""
# shellcheck source=common.sh
source "$_s3store_root/scripts/lib/common.sh"

s3store_start() {
  local dir="$1"
  local store="$_s3store_root/tests/s3store"
  mkdir -p "$dir"
  if [ ! -d "$store/node_modules/@20minutes/s3rver" ]; then
    (cd "$store" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  local port
  port="$(free_port)"
  local pin=()
  if [ -n "${S3STORE_CPUS:-}" ]; then pin=(taskset -c "$S3STORE_CPUS"); fi
  "${pin[@]}" node "$store/server.js" --port "$port" --directory "$dir/data" >"$dir/log" 2>&1 &
  _s3store_pid=$!
  if wait_for_line "$dir/log" '^listening' "$_s3store_pid"; then
    export QUIZ_TEST_S3_ENDPOINT="127.0.0.1:$port"
    export QUIZ_TEST_S3_ACCESS_KEY=S3RVER
    export QUIZ_TEST_S3_SECRET_KEY=S3RVER
    return 0
  fi
  echo "s3store: the store did not start; its log:" >&2
  cat "$dir/log" >&2 || true
  s3store_stop
  return 1
}

# The store's PID (one process).
s3store_pids() {
  echo "$_s3store_pid"
}

s3store_stop() {
  if [ -n "$_s3store_pid" ]; then
    kill "$_s3store_pid" 2>/dev/null || true
    wait "$_s3store_pid" 2>/dev/null || true
    _s3store_pid=""
  fi
  unset QUIZ_TEST_S3_ENDPOINT QUIZ_TEST_S3_ACCESS_KEY QUIZ_TEST_S3_SECRET_KEY
}
