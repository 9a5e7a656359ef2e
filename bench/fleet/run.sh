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
# image and customization uploads, slow clients) to HAProxy after a warm-up, retrying a
# 503 that carries Retry-After, while this script causes three events, each at its
# quarter of SECONDS (default 120) or, when the one before ran late, as soon as that has
# ended and its phase has had a quarter:
#   - rolls the instances one by one: SIGTERM, wait for the exit, start again, wait
#     until /readyz answers 200 (HTTP_DRAIN_PERIOD=5s is given to every instance);
#   - stops the primary at once (pg_ctl -m immediate) and promotes the standby;
#   - freezes the store (SIGSTOP) for FREEZE seconds (default 10), then SIGCONT.
# The load ends once the last phase has had its quarter too (and SECONDS have passed),
# so a slow roll moves the later events on rather than past the load's end.
# Each event starts a new phase of the driver's tally (SIGUSR1), so the report shows per
# phase the requests by status, the uploads' latency, the uploads that failed with a
# status no retry helps, the 503s and when they came; then every object answered 200
# read back and compared, the objects stored for requests not answered 200, and each
# instance's descriptors, temporary files and memory against an idle instance's. The
# events' planned and actual times and the instances' exit statuses come last.
#
# An instance stops as specified: after the drain period it cancels every request still
# in flight (an upload then fails with 500 "context canceled"), gives them 10 s to end,
# and past that ends with status 1 ("Shutdown timed out") cutting the rest (HAProxy then
# answers 502). On a slow store uploads outlive the 5 s drain. Those cut by a stop are
# counted from HAProxy's request log (the instance named; a 500 from it between its
# drain's end and its exit, or the server side closed at its exit) by the phase they
# began in, beside the uploads HAProxy gave up on (504 after its 70 s). The roll's check
# is that no upload failed with a status no retry helps but those. Exits 1 when a check
# of the driver or that check failed.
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
# "NAME SIGTERM-EPOCH EXIT-EPOCH STATUS" for each stop of an instance, and "PHASE EPOCH"
# for each phase's start: what HAProxy's request log is read against.
exits="$work/exits" phase_starts="$work/phase-starts"
: >"$events"
: >"$exits"
: >"$phase_starts"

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
  echo "i$i $start $(date +%s.%N) $status" >>"$exits"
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
# Ceph's images are paced for the run's length: a slow roll moves the later events on,
# so the load may last longer than SECONDS.
load_store_start "$store" "$work" $((seconds * 3 / 2))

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

# Waits until instance $1 answers /readyz with 200, 120 s at most (twice the longest a
# store check waits for its answer); sets ready_after (the seconds it took). A failure
# shows the answers it had and the instance's log.
wait_ready() {
  local i="$1" answer="" start
  start="$(date +%s.%N)"
  : >"$work/i$i/readyz"
  while (($(date +%s) - ${start%.*} < 120)); do
    answer="$(curl -s -w ' (%{http_code})' --max-time 4 "http://127.0.0.1:${admin_port[$i]}/readyz" || true)"
    echo "$answer" >>"$work/i$i/readyz"
    if [ "${answer% (200)}" != "$answer" ]; then
      ready_after="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
      return 0
    fi
    kill -0 "${pid[$i]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "fleet: instance i$i did not become ready; its /readyz answers (count, answer):" >&2
  sort "$work/i$i/readyz" | uniq -c >&2
  echo "fleet: its log:" >&2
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
  log stdout format raw local0 info
defaults
  mode http
  log global
  # One line per request: accepted at (epoch), server, status, termination state,
  # method, path, total and active milliseconds.
  log-format "%Ts.%ms %s %ST %tsc %HM %HP %Tt %Ta"
  timeout connect 2s
  # Past the service's own 60 s ceiling of one answer, so the service answers first.
  timeout server 70s
  # Longer than the driver's clients stay idle between requests: paced image clients
  # (on Ceph) wait for their budget far past 30 s, and a connection the balancer closed
  # meanwhile would fail their next request before it is sent.
  timeout client 10m
  timeout http-keep-alive 10m
  timeout http-request 10s
  timeout queue 10s
  retries 3
  option redispatch
frontend fleet
  bind 127.0.0.1:$front_port
  default_backend instances
backend instances
  balance leastconn
  # The rejected requests' 401s are most of the traffic and none of what the log is for.
  http-response set-log-level silent if { status 401 }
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
"$haproxy_bin" -f "$work/haproxy.cfg" -db >"$work/requests.log" 2>"$work/haproxy.log" &
haproxy_pid=$!
for n in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$front_port/healthz" && break
  kill -0 "$haproxy_pid" 2>/dev/null || { cat "$work/haproxy.log" >&2; exit 1; }
  sleep 0.1
done

# --- the run ---------------------------------------------------------------------------
# The driver's --seconds only bounds the load: this script ends it (a SIGUSR1 past the
# last phase) once the last phase has had its time.
"$build/bench/load/load_driver" --seconds=$((seconds + 400)) --store="$store" --trim-check=1 \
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

# The next phase of the driver's tally, at +$2 s, or later when the phase before began
# late (it still has its quarter) or its event outlasted that (the next starts as it
# ends).
quarter=$((seconds / 4)) phase_began=0
next_phase() {
  sleep_until "$(awk -v at="$2" -v b="$phase_began" -v q="$quarter" \
    'BEGIN { print (b + q > at ? b + q : at) }')"
  kill -USR1 "$driver_pid"
  echo "$1 $(date +%s.%N)" >>"$phase_starts"
  phase_began="$(since)"
  event "$1 begins (planned +$2 s)"
}
echo "steady $t0" >>"$phase_starts"

next_phase roll "$quarter"
for i in $(seq 1 "$instances"); do
  stop_instance "$i"
  event "i$i: SIGTERM, exited with status $stop_status after $stop_took s"
  start_instance "$i"
  if wait_ready "$i"; then
    event "i$i: started again, ready after $ready_after s"
  else
    event "i$i: NOT ready"
  fi
done

next_phase failover $((seconds / 2))
if postgres_primary_fail; then event "primary stopped (immediate)"; else event "primary: stop FAILED"; fi
if postgres_standby_promote; then event "standby promoted"; else event "standby: promote FAILED"; fi

next_phase store-frozen $((seconds * 3 / 4))
# shellcheck disable=SC2086
kill -STOP $store_signal_pids
event "store frozen (SIGSTOP)"
sleep "$freeze"
# shellcheck disable=SC2086
kill -CONT $store_signal_pids
event "store thawed (SIGCONT)"

# The last phase has its quarter too, and the load lasts SECONDS at least.
sleep_until "$(awk -v b="$phase_began" -v q="$quarter" -v s="$seconds" \
  'BEGIN { print (b + q > s ? b + q : s) }')"
kill -USR1 "$driver_pid"
event "load ends (planned +$seconds s at the earliest)"

driver_status=0
wait "$driver_pid" || driver_status=$?
driver_pid=""
# Work still held inside each idle instance: requests, store calls and lookups in flight.
echo
echo "in flight on each instance once the load had ended (its /metrics)"
for i in $(seq 1 "$instances"); do
  echo "  i$i: $(curl -s --max-time 5 "http://127.0.0.1:${admin_port[$i]}/metrics" |
    awk '/^quiz_assets_[a-z0-9_]*in_flight/ && $2 != 0 { printf "%s %s; ", $1, $2; n++ }
         END { if (!n) print "nothing" }')"
done
# Where each idle instance's memory lies, so that one not back to idle shows what holds it:
# the forms' memory (requests and pooled blocks), its connections, and its largest mappings.
echo
echo "memory of each instance once the load had ended (its /metrics, /proc/PID/smaps)"
for i in $(seq 1 "$instances"); do
  [ -n "${pid[$i]:-}" ] || continue
  echo "  i$i: $(curl -s --max-time 5 "http://127.0.0.1:${admin_port[$i]}/metrics" |
    awk '/^quiz_assets_(form_memory_bytes|http_open_connections|db_pool_connections)[ {]/ {
           printf "%s %s; ", $1, $2 }')"
  cp "/proc/${pid[$i]}/smaps" "$work/i$i/smaps.after" 2>/dev/null || continue
  awk '/^[0-9a-f]+-[0-9a-f]+ / { range = $1; path = (NF >= 6 ? $6 : "(anonymous)") }
       /^Rss:/ && $2 >= 1024 { printf "%8d KiB  %s %s\n", $2, range, path }' \
    "$work/i$i/smaps.after" | sort -rn | head -12 | sed 's/^/      /'
done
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

# Uploads cut by an instance's stop, from HAProxy's log: answered 500 by the instance
# between its drain's end (SIGTERM + 5 s) and its exit, or left without an answer (502,
# or none) as the server side closed (termination state S...) within a second of its
# exit; beside them the uploads HAProxy
# gave up on (504). By the phase they began in (their end less their active time).
echo
echo "uploads cut by an instance's stop, and given up by HAProxy (its log; by the phase they began in)"
echo "| phase | cancelled at a stop (500) | cut at an exit (502) | by instance | HAProxy gave up (504) |"
echo "|---|---:|---:|---|---:|"
awk -v exits="$exits" -v phases="$phase_starts" -v drain=5 '
  BEGIN {
    while ((getline line < exits) > 0) {
      split(line, f, " "); n++; who[n] = f[1]; term[n] = f[2]; at[n] = f[3]
    }
    while ((getline line < phases) > 0) { split(line, f, " "); np++; pname[np] = f[1]; pat[np] = f[2] }
  }
  NF == 8 && $6 ~ /^\/quiz\/(putImages|customization)$/ {
    end = $1 + $7 / 1000
    began = end - $8 / 1000
    phase = "before the run"
    for (p = 1; p <= np; p++) if (began >= pat[p]) phase = pname[p]
    if ($3 == 504) { gaveup[phase]++; next }
    for (i = 1; i <= n; i++) {
      if ($2 != who[i]) continue
      if ($3 == 500 && end >= term[i] + drain - 0.5 && end <= at[i] + 1) { cancelled[phase]++ }
      else if (($3 == 502 || $3 == -1) && substr($4, 1, 1) == "S" && end >= at[i] - 1 &&
               end <= at[i] + 1) { cut[phase]++ }
      else continue
      inst[phase, who[i]]++
      break
    }
  }
  END {
    for (p = 1; p <= np; p++) {
      ph = pname[p]; by = ""
      for (k in inst) { split(k, f, SUBSEP); if (f[1] == ph) by = by (by == "" ? "" : ", ") f[2] ": " inst[k] }
      printf "| %s | %d | %d | %s | %d |\n", ph, cancelled[ph], cut[ph], (by == "" ? "-" : by), gaveup[ph]
    }
  }' "$work/requests.log" | tee "$work/cut"

# The roll's target: no upload failed with a status no retry helps but those, status by
# status (the driver's 500s among those cancelled at a stop, its 504s among those HAProxy
# gave up on, its 502s and answerless ones among those cut at an exit; that last count
# may also hold slow clients' 502s, which HAProxy's log cannot tell apart).
roll_failures="$(awk -F'|' '$2 == " roll " { print $7; exit }' "$work/driver.out")"
roll_verdict="$(awk -F'|' -v failures="$roll_failures" '
  $2 == " roll " { cancelled = $3 + 0; cut = $4 + 0; gaveup = $6 + 0 }
  END {
    n = split(failures, f, /[(),]/)
    for (k = 1; k <= n; k++) {
      if (split(f[k], pair, ": ") != 2) continue
      status = pair[1]; gsub(/^ +/, "", status); count = pair[2] + 0
      if (status == "500") cancelled -= count
      else if (status == "504") gaveup -= count
      else if (status == "502" || status == "no answer") cut -= count
      else other += count
    }
    print (failures != "" && cancelled >= 0 && gaveup >= 0 && cut >= 0 && other == 0) ? "PASS" : "FAIL"
  }' "$work/cut")"
roll_status=0
[ "$roll_verdict" = PASS ] || roll_status=1
echo "  $roll_verdict  roll: uploads failed, not retryable:${roll_failures:- unknown}; every one cut by a stop or given up by HAProxy"
((driver_status != 0)) || driver_status="$roll_status"
exit "$driver_status"
