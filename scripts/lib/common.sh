# Shell helpers shared by the server scripts of this folder, the local run and the
# benchmark runners. Source this file; it starts nothing.

_common_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# build_targets BUILD JOBS TARGET...: configures the build folder BUILD (RelWithDebInfo)
# unless it is configured already, then builds the TARGETs quietly with JOBS jobs.
build_targets() {
  local build="$1" jobs="$2"
  shift 2
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$_common_root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" -j"$jobs" >/dev/null
}

# scratch_dir NAME: a fresh folder /tmp/NAME.XXXXXX that every user may enter (the
# servers started in it may run as "nobody").
scratch_dir() {
  local dir
  dir="$(mktemp -d "/tmp/$1.XXXXXX")"
  chmod 755 "$dir"
  echo "$dir"
}

# A TCP port on 127.0.0.1 free at the moment of asking. Someone may take it before the
# server binds it, so a start that finds it taken must be retried with another.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# wait_for_line FILE PATTERN PID: waits until a line of FILE matches PATTERN (a grep
# regular expression) while process PID lives, ten seconds at the most. Fails when PID
# ended first or the time ran out.
wait_for_line() {
  local file="$1" pattern="$2" pid="$3"
  for _ in $(seq 1 100); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# mint_token KEY ACCOUNT SECONDS: an RS256 token whose claims are {"id":ACCOUNT,"exp":
# now + SECONDS}, signed with the PEM private key in file KEY.
mint_token() {
  local key="$1" account="$2" seconds="$3" header claims signature
  header="$(printf '%s' '{"alg":"RS256","typ":"JWT"}' | _common_b64url)"
  claims="$(printf '{"id":"%s","exp":%d}' "$account" "$(($(date +%s) + seconds))" | _common_b64url)"
  signature="$(printf '%s' "$header.$claims" | openssl dgst -sha256 -sign "$key" | _common_b64url)"
  echo "$header.$claims.$signature"
}

_common_b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
