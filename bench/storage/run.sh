#!/usr/bin/env bash
# Starts the test store, runs our upload benchmark and the same uploads with boto3.
#   bench/storage/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
# shellcheck source=/dev/null
source "$root/scripts/lib/common.sh"
build_targets "$build" "$(nproc)" storage_bench
work="$(scratch_dir storage-bench)"
# shellcheck source=/dev/null
source "$root/scripts/lib/s3store.sh"
trap 's3store_stop; rm -rf "$work"' EXIT
s3store_start "$work/store"
"$build/bench/storage/storage_bench" --benchmark_counters_tabular=true
python3 "$root/bench/storage/boto3_upload.py"
