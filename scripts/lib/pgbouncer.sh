# A pgbouncer in transaction mode in front of the test PostgreSQL (scripts/lib/postgres.sh,
# which must have been started first), on loopback. Source this file, then:
#
#   pgbouncer_start DIR   # config, log and pid file under DIR; exports
#                         # QUIZ_TEST_PGBOUNCER_URL, a connection string for database
#                         # and role "tolva" through the pooler
#   pgbouncer_stop
#
# In transaction mode each transaction may run on another server connection, so a
# statement prepared on one client connection may meet a server connection that has it
# already, or lacks it: the situation the pool's exec mode is for. The server pool is
# kept small so that client connections do share server connections.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

_pgbouncer_pid=""

pgbouncer_start() {
  local dir="$1"
  if [ -z "${QUIZ_TEST_POSTGRES_PORT:-}" ]; then
    echo "pgbouncer: start postgres first (no QUIZ_TEST_POSTGRES_PORT)" >&2
    return 1
  fi
  local bin
  bin="$(command -v pgbouncer || echo /usr/sbin/pgbouncer)"
  if [ ! -x "$bin" ]; then
    echo "pgbouncer: not installed (scripts/deps installs it)" >&2
    return 1
  fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  # pgbouncer refuses to run as root; -u has it switch user itself, so that the pid
  # kept is its own.
  local as_owner=()
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$dir"
    as_owner=(-u nobody)
  fi
  printf '"tolva" ""\n' >"$dir/userlist.txt"

  local attempt port
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    cat >"$dir/pgbouncer.ini" <<EOF
[databases]
tolva = host=127.0.0.1 port=$QUIZ_TEST_POSTGRES_PORT dbname=tolva user=tolva

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/userlist.txt
pool_mode = transaction
default_pool_size = 4
max_client_conn = 500
logfile =
pidfile =
EOF
    : >"$dir/log"
    [ "$(id -u)" -ne 0 ] || chown nobody "$dir/log" "$dir/pgbouncer.ini" "$dir/userlist.txt"
    "$bin" "${as_owner[@]}" "$dir/pgbouncer.ini" >"$dir/log" 2>&1 &
    _pgbouncer_pid=$!
    if wait_for_line "$dir/log" "listening on 127.0.0.1:$port" "$_pgbouncer_pid"; then
      export QUIZ_TEST_PGBOUNCER_URL="host=127.0.0.1 port=$port user=tolva dbname=tolva sslmode=disable"
      echo "pgbouncer: listening on 127.0.0.1:$port (transaction mode, in front of port $QUIZ_TEST_POSTGRES_PORT)"
      return 0
    fi
    # Most likely the port was taken between the probe and the start: try another.
    pgbouncer_stop
  done
  echo "pgbouncer: the pooler did not start; its log:" >&2
  cat "$dir/log" >&2 || true
  return 1
}

pgbouncer_stop() {
  if [ -n "$_pgbouncer_pid" ]; then
    kill "$_pgbouncer_pid" 2>/dev/null || true
    wait "$_pgbouncer_pid" 2>/dev/null || true
    _pgbouncer_pid=""
  fi
  unset QUIZ_TEST_PGBOUNCER_URL
}
