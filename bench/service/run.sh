#!/usr/bin/env bash
# Starts a throwaway PostgreSQL and the test store, builds the service and its benchmark,
# and runs it.  bench/service/run.sh [build-dir] [benchmark flags...]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake --build "$build" --target quiz-assets service_bench -j"${JOBS:-$(nproc)}" >/dev/null
work="$(mktemp -d /tmp/service-bench.XXXXXX)"
chmod 755 "$work"
# shellcheck source=/dev/null
source "$root/scripts/lib/postgres.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/s3store.sh"
trap 's3store_stop; postgres_stop; rm -rf "$work"' EXIT
postgres_start "$work/postgres" >/dev/null
s3store_start "$work/store"
"$build/bench/service/service_bench" --benchmark_counters_tabular=true "$@"
