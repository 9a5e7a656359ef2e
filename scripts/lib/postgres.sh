# A throwaway PostgreSQL server on loopback, for the tests, the benchmarks and the local
# run. Source this file, then:
#
#   postgres_start DIR [PORT]   # initdb into DIR, start on 127.0.0.1:PORT (a free port
#                               # when omitted), create role and database "tolva", load
#                               # tests/fixtures/schema.sql, export QUIZ_TEST_POSTGRES_URL
#                               # (and _PORT, and _CA: the server's certificate)
#   postgres_stop               # stop the server started by postgres_start
#
# The server trusts every loopback login, keeps its unix socket in DIR and also speaks
# TLS, with a self-signed certificate made for it (DIR/server.crt): clients may connect
# with any sslmode but verify-ca and verify-full. When the caller is root the server
# runs as the unprivileged user "nobody" (PostgreSQL refuses to run as root), and DIR
# is handed to that user.

_postgres_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=common.sh
source "$_postgres_lib_dir/common.sh"
_postgres_dir=""
_postgres_user=""

# The newest installed server binaries. Debian keeps them out of PATH, under
# /usr/lib/postgresql/<major>/bin.
_postgres_bindir() {
  local dir
  dir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k4 -n | tail -n 1)"
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then
    echo "postgres: no server binaries under /usr/lib/postgresql/*/bin" >&2
    return 1
  fi
  echo "$dir"
}

# Runs a server binary as the server's user.
_postgres_as_owner() {
  if [ -n "$_postgres_user" ]; then
    runuser -u "$_postgres_user" -- "$@"
  else
    "$@"
  fi
}

postgres_start() {
  local dir="$1" port="${2:-}" bin
  bin="$(_postgres_bindir)" || return 1
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  _postgres_user=""
  if [ "$(id -u)" -eq 0 ]; then
    _postgres_user="nobody"
    chown "$_postgres_user" "$dir"
  fi

  _postgres_as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust \
    --encoding=UTF8 --locale=C >"$dir/initdb.log" 2>&1 || {
    echo "postgres: initdb failed, see $dir/initdb.log" >&2
    return 1
  }
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=quiz-assets-test-postgres" \
    -keyout "$dir/data/server.key" -out "$dir/data/server.crt" >/dev/null 2>&1 || {
    echo "postgres: making the TLS certificate failed" >&2
    return 1
  }
  chmod 600 "$dir/data/server.key"
  [ -z "$_postgres_user" ] || chown "$_postgres_user" "$dir/data/server.key" "$dir/data/server.crt"
  cp "$dir/data/server.crt" "$dir/server.crt"
  cat >>"$dir/data/postgresql.conf" <<EOF
ssl = on
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
EOF

  # Known before the server may run, so that a stop during the start (Ctrl-C while
  # pg_ctl waits) still finds it: the server runs in a session of its own.
  _postgres_dir="$dir"
  # A free port can be taken between the probe and the start: try a few.
  local attempt started=""
  for attempt in 1 2 3 4 5; do
    local try_port="${port:-$(free_port)}"
    if _postgres_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-p $try_port" start >/dev/null 2>&1; then
      port="$try_port"
      started=1
      break
    fi
    [ -n "${2:-}" ] && break
  done
  if [ -z "$started" ]; then
    echo "postgres: the server did not start, see $dir/server.log" >&2
    postgres_stop
    return 1
  fi

  local psql=("$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port")
  "${psql[@]}" -U postgres -d postgres \
    -c "CREATE ROLE tolva LOGIN" -c "CREATE DATABASE tolva OWNER tolva" >/dev/null &&
    "${psql[@]}" -U tolva -d tolva -f "$_postgres_lib_dir/../../tests/fixtures/schema.sql" >/dev/null || {
    echo "postgres: creating the test database failed" >&2
    postgres_stop
    return 1
  }

  export QUIZ_TEST_POSTGRES_PORT="$port"
  export QUIZ_TEST_POSTGRES_CA="$dir/server.crt"
  export QUIZ_TEST_POSTGRES_URL="host=127.0.0.1 port=$port user=tolva dbname=tolva sslmode=disable"
  echo "postgres: listening on 127.0.0.1:$port (data in ${dir#"$PWD"/}/data)"
}

# Stops the server whose data lies under DIR/data, fast (sessions are ended), and waits.
_postgres_stop_dir() {
  local bin
  bin="$(_postgres_bindir)" || return 1
  _postgres_as_owner "$bin/pg_ctl" -D "$1/data" -m fast -w stop >/dev/null 2>&1 || true
}

postgres_stop() {
  [ -n "$_postgres_dir" ] || return 0
  _postgres_stop_dir "$_postgres_dir" || return 1
  _postgres_dir=""
}
