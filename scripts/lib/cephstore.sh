# Ceph's S3 gateway (radosgw) on loopback, for the benchmarks: a second S3 server, one
# that verifies every signature. Sourced by bench/load/run.sh and bench/service/run.sh:
#
#   source scripts/lib/cephstore.sh; cephstore_start DIR; ...; cephstore_stop
#
# CEPH_RGW names the helper that brings up a throwaway single-host cluster: a script
# taking "start DIR PORT ACCESS_KEY SECRET_KEY" (prints "ready", leaves the daemons
# running) and "stop DIR" (the engineers' shared peers folder has one, peers/ceph-rgw;
# it installs the Debian packages it needs itself). Objects live in the OSD's memory,
# CEPH_RGW_STORE_BYTES of it. cephstore_start makes the service's bucket (the service
# never creates it) and exports QUIZ_TEST_S3_ENDPOINT, QUIZ_TEST_S3_ACCESS_KEY and
# QUIZ_TEST_S3_SECRET_KEY; the keys are fresh for each cluster.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

_cephstore_dir=""

cephstore_start() {
  if [ ! -x "${CEPH_RGW:-}" ]; then
    echo "cephstore: CEPH_RGW must name the cluster helper (see scripts/lib/cephstore.sh)" >&2
    return 2
  fi
  local port access secret
  port="$(free_port)"
  access="BENCH$(openssl rand -hex 8 | tr a-f A-F)"
  secret="$(openssl rand -hex 20)"
  _cephstore_dir="$1"
  echo "cephstore: starting the Ceph S3 gateway (a minute or two)"
  "$CEPH_RGW" start "$_cephstore_dir" "$port" "$access" "$secret"
  ENDPOINT="http://127.0.0.1:$port" ACCESS="$access" SECRET="$secret" \
    BUCKET=05cf2aab-c44ce192-6ac0-4560-a16b-c4c97a853967 python3 - <<'PY'
import os
import boto3
s3 = boto3.client("s3", endpoint_url=os.environ["ENDPOINT"], region_name="us-east-1",
                  aws_access_key_id=os.environ["ACCESS"],
                  aws_secret_access_key=os.environ["SECRET"])
s3.create_bucket(Bucket=os.environ["BUCKET"])
PY
  export QUIZ_TEST_S3_ENDPOINT="127.0.0.1:$port"
  export QUIZ_TEST_S3_ACCESS_KEY="$access"
  export QUIZ_TEST_S3_SECRET_KEY="$secret"
}

# The PIDs of the gateway, the OSD and the monitor, comma-separated.
cephstore_pids() {
  paste -sd, "$_cephstore_dir/pids"
}

cephstore_stop() {
  if [ -n "$_cephstore_dir" ]; then
    "$CEPH_RGW" stop "$_cephstore_dir" || true
    _cephstore_dir=""
  fi
}
