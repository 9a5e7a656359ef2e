#!/usr/bin/env bash
# A fleet under load while it is deployed, failed over and starved, on demand (never in
# CI):
#
#   bench/fleet/run.sh [SECONDS] [STORE] [driver flags...]
#
# HAProxy (Debian's) balances three service instances on loopback ports, checking each
# one's /readyz on its admin listener every second; the instances share a PostgreSQL
# primary with a streaming standby (one multi-host POSTGRES_URL, target_session_attrs=
# read-write) and an S3 store. bench/load's driver sends its mix (rejected requests,
# image and customization uploads, slow clients) to HAProxy for SECONDS (default 120)
# after a warm-up, retrying a 503 that carries Retry-After, while this script, at a
# quarter of the run each:
#   - rolls the instances one by one: SIGTERM, wait for the exit, start again, wait
#     until /readyz answers 200 (HTTP_DRAIN_PERIOD=5s is given to every instance);
#   - stops the primary at once (pg_ctl -m immediate) and promotes the standby;
#   - freezes the store (SIGSTOP) for FREEZE seconds (default 10), then SIGCONT.
# Each event starts a new phase of the driver's tally (SIGUSR1), so the report shows per
# phase the requests by status, the uploads' latency, the uploads that failed with a
# status no retry helps, the 503s and when they came; then every object answered 200
# read back and compared, the objects stored for requests not answered 200, and each
# instance's descriptors, temporary files and memory against an idle instance's. The
# events' own timings and the instances' exit statuses come last. Exits 1 when a check
# of the driver failed.
#
# On s3rver, objects answered 200 but stored as a prefix of their bytes are told apart
# (an INFO line, not a failure): s3rver writes an object in place as its body arrives and
# keeps the partial body of an attempt the client reset, so an attempt the overloaded
# store gets to after the retry's 200 overwrites the good object. Check that one against
# the Ceph gateway (STORE ceph), where such a prefix fails the run.
#
# STORE is s3rver (scripts/lib/s3store.sh, the default) or ceph (scripts/lib/cephstore.sh,
# CEPH_RGW naming the cluster helper; image uploads are paced as bench/load/run.sh does).
# BUILD_DIR (default build) and JOBS (default 4) choose the build; driver flags as in
# bench/load/run.sh (--image-clients=100 ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-120}"
store="${2:-s3rver}"
shift $(($# < 2 ? $# : 2))
build="$(cd "${BUILD_DIR:-$root/build}" 2>/dev/null && pwd || echo "${BUILD_DIR:-$root/build}")"
freeze="${FREEZE:-10}"
instances=3
case "$seconds" in
  '' | *[!0-9]*)
    echo "fleet: SECONDS is a whole number, not $seconds" >&2
    exit 2
    ;;
esac
if ((seconds < 20)); then
  echo "fleet: SECONDS must be at least 20 (four phases)" >&2
  exit 2
fi
case "$store" in
  s3rver | ceph) ;;
  *)
    echo "fleet: STORE is s3rver or ceph, not $store" >&2
    exit 2
    ;;
esac
if [ "$store" = ceph ] && [ ! -x "${CEPH_RGW:-}" ]; then
  echo "fleet: the ceph store needs CEPH_RGW, the path of the cluster helper" >&2
  exit 2
fi

# gdb lets the driver have an idle instance hand malloc's free memory back.
"$root/scripts/deps" haproxy gdb
haproxy_bin="$(command -v haproxy || echo /usr/sbin/haproxy)"
# shellcheck source=/dev/null
source "$root/scripts/lib/common.sh"
build_targets "$build" "${JOBS:-4}" quiz-assets load_driver
work="$(scratch_dir fleet-run)"
# shellcheck source=/dev/null
source "$root/scripts/lib/pgstandby.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/s3store.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/cephstore.sh"
# shellcheck source=/dev/null
source "$root/bench/lib/load_store.sh"
# Seven hundred client connections through HAProxy, and the instances behind it.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

declare -a pid client_port admin_port
driver_pid="" haproxy_pid="" store_signal_pids=""
events="$work/events"
: >"$events"

# Ends instance $1 with SIGTERM (SIGKILL after 60 s); sets stop_status (its exit status)
# and stop_took (seconds to exit). Runs in this shell: only the parent can wait.
stop_instance() {
  local i="$1" start status=0 waited=0
  stop_status="-" stop_took="-"
  [ -n "${pid[$i]:-}" ] || return 0
  start="$(date +%s.%N)"
  kill -TERM "${pid[$i]}" 2>/dev/null || true
  while kill -0 "${pid[$i]}" 2>/dev/null && ((waited < 600)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "${pid[$i]}" 2>/dev/null || true
  wait "${pid[$i]}" 2>/dev/null || status=$?
  pid[$i]=""
  stop_status="$status"
  stop_took="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
}

cleanup() {
  [ -z "$driver_pid" ] || kill -TERM "$driver_pid" 2>/dev/null || true
  [ -z "$store_signal_pids" ] || kill -CONT $store_signal_pids 2>/dev/null || true
  local i
  for i in $(seq 1 "$instances"); do stop_instance "$i"; done
  [ -z "$haproxy_pid" ] || { kill -TERM "$haproxy_pid" 2>/dev/null; wait "$haproxy_pid" 2>/dev/null; } || true
  cephstore_stop
  s3store_stop
  postgres_standby_stop
  postgres_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

postgres_start "$work/postgres" >/dev/null
postgres_standby_start "$work/standby" >/dev/null
load_store_start "$store" "$work" "$seconds"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/jwt.key" 2>/dev/null
openssl pkey -in "$work/jwt.key" -pubout -out "$work/jwt.pub"
postgres_url="host=127.0.0.1,127.0.0.1 port=$QUIZ_TEST_POSTGRES_PORT,$QUIZ_TEST_POSTGRES_STANDBY_PORT \
user=tolva dbname=tolva sslmode=disable target_session_attrs=read-write connect_timeout=2"

# The instances' list for the driver, replaced whole (a rename) so it reads one version.
write_instances() {
  local i
  for i in $(seq 1 "$instances"); do
    echo "i$i ${pid[$i]:-0} ${client_port[$i]} $work/i$i/tmp"
  done >"$work/instances.new"
  mv "$work/instances.new" "$work/instances"
}

start_instance() {
  local i="$1"
  mkdir -p "$work/i$i/tmp"
  (cd "$work/i$i" && exec env -i PATH=/usr/bin:/bin IS_PROD=false IS_PROD_LOG=true \
    POSTGRES_URL="$postgres_url" S3_ENDPOINT="$QUIZ_TEST_S3_ENDPOINT" \
    S3_ACCESS_KEY="$QUIZ_TEST_S3_ACCESS_KEY" S3_SECRET_KEY="$QUIZ_TEST_S3_SECRET_KEY" \
    CLIENT_HTTP_URL="127.0.0.1:${client_port[$i]}" ADMIN_HTTP_URL="127.0.0.1:${admin_port[$i]}" \
    PUBLIC_ACCESS_SECRET_KEY="$(cat "$work/jwt.pub")" TMPDIR="$work/i$i/tmp" \
    HTTP_HEADER_TIMEOUT=10s HTTP_BODY_TIMEOUT=10s HTTP_DRAIN_PERIOD=5s \
    "$build/quiz-assets") >>"$work/i$i/log" 2>&1 &
  pid[$i]=$!
  write_instances
}

# Waits until instance $1 answers /readyz with 200, 60 s at most.
wait_ready() {
  local i="$1" n
  for n in $(seq 1 600); do
    curl -sf -o /dev/null --max-time 4 "http://127.0.0.1:${admin_port[$i]}/readyz" && return 0
    kill -0 "${pid[$i]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "fleet: instance i$i did not become ready; its log:" >&2
  tail -n 30 "$work/i$i/log" >&2
  return 1
}

for i in $(seq 1 "$instances"); do
  client_port[$i]="$(free_port)"
  admin_port[$i]="$(free_port)"
done
for i in $(seq 1 "$instances"); do start_instance "$i"; done
for i in $(seq 1 "$instances"); do wait_ready "$i"; done

# --- balancer --------------------------------------------------------------------------
front_port="$(free_port)"
{
  cat <<CFG
global
  maxconn 4000
defaults
  mode http
  timeout connect 2s
  # Past the service's own 60 s ceiling of one answer, so the service answers first.
  timeout client 70s
  timeout server 70s
  timeout http-request 10s
  timeout http-keep-alive 30s
  timeout queue 10s
  retries 3
  option redispatch
frontend fleet
  bind 127.0.0.1:$front_port
  default_backend instances
backend instances
  balance leastconn
  option httpchk GET /readyz
  http-check expect status 200
  # Longer than the instance's own bound of /readyz (its store checks: 1 s + 2 s), so a
  # check the instance is still making is not taken for a dead instance.
  timeout check 4s
  default-server inter 1s fastinter 500ms downinter 1s fall 2 rise 1
CFG
  for i in $(seq 1 "$instances"); do
    echo "  server i$i 127.0.0.1:${client_port[$i]} check port ${admin_port[$i]}"
  done
} >"$work/haproxy.cfg"
"$haproxy_bin" -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
for n in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$front_port/healthz" && break
  kill -0 "$haproxy_pid" 2>/dev/null || { cat "$work/haproxy.log" >&2; exit 1; }
  sleep 0.1
done

# --- the run ---------------------------------------------------------------------------
"$build/bench/load/load_driver" --seconds="$seconds" --store="$store" --trim-check=1 \
  --target="$front_port" --instances="$work/instances" --token-key="$work/jwt.key" \
  --database-ports="$QUIZ_TEST_POSTGRES_PORT,$QUIZ_TEST_POSTGRES_STANDBY_PORT" \
  --phases=steady,roll,failover,store-frozen --retries=5 \
  "${pacing[@]}" "${store_pids[@]}" "$@" > >(tee "$work/driver.out") 2>&1 &
driver_pid=$!

# The run's start: the driver's line once the warm-up and its idle figures are done.
until grep -q '^load: running' "$work/driver.out" 2>/dev/null; do
  kill -0 "$driver_pid" 2>/dev/null || { wait "$driver_pid" || exit $?; exit 1; }
  sleep 0.05
done
t0="$(date +%s.%N)"
since() { awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
sleep_until() {
  sleep "$(awk -v a="$t0" -v at="$1" -v b="$(date +%s.%N)" 'BEGIN { d = a + at - b; print (d > 0 ? d : 0) }')"
}
event() { echo "| +$(since) s | $* |" >>"$events"; }

sleep_until $((seconds / 4))
kill -USR1 "$driver_pid"
event "roll begins"
for i in $(seq 1 "$instances"); do
  stop_instance "$i"
  event "i$i: SIGTERM, exited with status $stop_status after $stop_took s"
  start_instance "$i"
  if wait_ready "$i"; then event "i$i: started again, ready"; else event "i$i: NOT ready"; fi
done

sleep_until $((seconds / 2))
kill -USR1 "$driver_pid"
if postgres_primary_fail; then event "primary stopped (immediate)"; else event "primary: stop FAILED"; fi
if postgres_standby_promote; then event "standby promoted"; else event "standby: promote FAILED"; fi

sleep_until $((seconds * 3 / 4))
kill -USR1 "$driver_pid"
# shellcheck disable=SC2086
kill -STOP $store_signal_pids
event "store frozen (SIGSTOP)"
sleep "$freeze"
# shellcheck disable=SC2086
kill -CONT $store_signal_pids
event "store thawed (SIGCONT)"

driver_status=0
wait "$driver_pid" || driver_status=$?
driver_pid=""
for i in $(seq 1 "$instances"); do
  stop_instance "$i"
  echo "| after the run | i$i: SIGTERM, exited with status $stop_status after $stop_took s |" >>"$events"
done

echo
echo "events (seconds since the run began)"
echo "| when | what |"
echo "|---|---|"
cat "$events"
echo
echo "haproxy: $(grep -c 'is DOWN' "$work/haproxy.log" || true) transitions to DOWN, $(grep -c 'is UP' "$work/haproxy.log" || true) to UP"
grep -E 'is (DOWN|UP)' "$work/haproxy.log" | sed 's/^/  /' || true
exit "$driver_status"
