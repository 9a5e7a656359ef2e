# A streaming standby of the throwaway PostgreSQL server of postgres.sh, for runs that
# fail the database over. Source this file (it sources postgres.sh), start the primary
# with postgres_start, then:
#
#   postgres_standby_start DIR   # copy the primary (pg_basebackup -R) into DIR, start it
#                                # on a free port, export QUIZ_TEST_POSTGRES_STANDBY_PORT
#   postgres_primary_fail        # stop the primary at once, as a crash would
#   postgres_standby_promote     # make the standby the primary; waits until it is
#   postgres_standby_stop        # stop the standby (postgres_stop stops the primary)
#
# initdb's --auth=trust also trusts replication sessions from loopback, and the defaults
# (wal_level replica, ten WAL senders) let a standby stream: the primary needs no setup.

_pgstandby_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=postgres.sh
source "$_pgstandby_lib_dir/postgres.sh"
_pgstandby_dir=""

postgres_standby_start() {
  local dir="$1" bin
  bin="$(_postgres_bindir)" || return 1
  if [ -z "$_postgres_dir" ] || [ -z "${QUIZ_TEST_POSTGRES_PORT:-}" ]; then
    echo "postgres: start the primary (postgres_start) before its standby" >&2
    return 1
  fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  [ -z "$_postgres_user" ] || chown "$_postgres_user" "$dir"
  # A fast checkpoint starts the copy at once rather than after the next scheduled one.
  _postgres_as_owner "$bin/pg_basebackup" -h 127.0.0.1 -p "$QUIZ_TEST_POSTGRES_PORT" \
    -U postgres -D "$dir/data" -R -X stream -c fast >"$dir/basebackup.log" 2>&1 || {
    echo "postgres: the base backup failed, see $dir/basebackup.log" >&2
    return 1
  }
  _pgstandby_dir="$dir"
  local attempt port
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    if _postgres_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-p $port -k $dir" start >/dev/null 2>&1; then
      export QUIZ_TEST_POSTGRES_STANDBY_PORT="$port"
      echo "postgres: standby listening on 127.0.0.1:$port"
      return 0
    fi
  done
  echo "postgres: the standby did not start, see $dir/server.log" >&2
  _pgstandby_dir=""
  return 1
}

postgres_primary_fail() {
  [ -n "$_postgres_dir" ] || return 1
  local bin
  bin="$(_postgres_bindir)" || return 1
  _postgres_as_owner "$bin/pg_ctl" -D "$_postgres_dir/data" -m immediate -w stop >/dev/null 2>&1
}

postgres_standby_promote() {
  [ -n "$_pgstandby_dir" ] || return 1
  local bin
  bin="$(_postgres_bindir)" || return 1
  _postgres_as_owner "$bin/pg_ctl" -D "$_pgstandby_dir/data" -w -t 30 promote >/dev/null 2>&1
}

postgres_standby_stop() {
  [ -n "$_pgstandby_dir" ] || return 0
  _postgres_stop_dir "$_pgstandby_dir" || return 1
  _pgstandby_dir=""
}
