#!/bin/sh
# The Debian package as an operator gets it: scripts/package builds it from this build
# folder, it is unpacked into a scratch root (dpkg -x), and the installed binary uploads
# images through the real test servers. Checked on the way: the binary is stripped and
# its symbols are in the dbgsym package under its build id, the settings file is root's
# alone and names every setting the service reads, the unit passes systemd-analyze
# verify, and lintian (where installed) reports no error.
#
#   package_test.sh SOURCE_DIR BUILD_DIR E2E_TEST_BINARY
set -eu
src="$1"
build="$2"
e2e="$3"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package: $*"
  exit 1
}

lint=""
command -v lintian >/dev/null 2>&1 && lint="--lint"
OUT="$work/out" BUILD_DIR="$build" "$src/scripts/package" $lint >"$work/made" ||
  fail "scripts/package failed: $(cat "$work/made")"
deb="$(grep '\.deb$' "$work/made")"
ddeb="$(grep '\.ddeb$' "$work/made")"
[ -n "$lint" ] || echo "lintian not installed: the packages were not linted (scripts/deps lintian)"

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$ddeb" "$work/dbgsym"
bin="$root/usr/bin/quiz-assets"
[ -x "$bin" ] || fail "no /usr/bin/quiz-assets"

# Stripped, with its debug information under its build id in the dbgsym package.
if readelf -S "$bin" 2>/dev/null | grep -q '\.debug_info'; then fail "the binary is not stripped"; fi
id="$(readelf -n "$bin" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
debug="$work/dbgsym/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
{ [ -n "$id" ] && [ -f "$debug" ]; } || fail "no debug file for build id '$id'"
readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "the dbgsym file has no debug information"

# Depends computed from the binary: at least the libraries it links.
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libpq5 libssl3 zlib1g libstdc++6 libc6; do
  case "$depends" in *"$lib "*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done

# The settings file: root's alone, a conffile, and every setting the service reads
# there commented out, none set.
env="$root/etc/quiz-assets/quiz-assets.env"
[ "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/quiz-assets/quiz-assets.env" { print $1, $2 }')" = \
  "-rw------- root/root" ] || fail "quiz-assets.env is not 0600 root:root"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/quiz-assets/quiz-assets.env ||
  fail "quiz-assets.env is not a conffile"
if grep -q '^[^#]' "$env"; then fail "quiz-assets.env sets a value: $(grep '^[^#]' "$env")"; fi
settings="$( (
  sed -n 's/.*fill\.[A-Za-z]*("\([A-Z0-9_]*\)".*/\1/p' "$src/src/config/config.cpp"
  sed -n 's/.*k[A-Za-z]*PublicKeyVariable = "\([A-Z_]*\)".*/\1/p' "$src/src/auth/jwt_auth.hpp"
) | sort -u)"
[ -n "$settings" ] || fail "no settings found in the sources"
for name in $settings; do
  grep -q "^#$name=" "$env" || fail "quiz-assets.env does not list $name"
done

status=0
sh "$src/tests/deploy/verify_unit.sh" "$root/lib/systemd/system/quiz-assets.service" "$bin" ||
  status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "the installed unit does not verify"
grep -qx 'Type=notify' "$root/lib/systemd/system/quiz-assets.service" || fail "unit is not Type=notify"

# The installed binary serves: uploads through the real servers, as the e2e suite does.
QUIZ_TEST_SERVICE_BINARY="$bin" "$e2e" \
  --gtest_filter='ServiceTest.ImagesStoredByteExactUnderGeneratedNames:DetectedTypesFromTemporaryFiles.*' \
  --gtest_brief=1 >"$work/e2e" 2>&1 || { cat "$work/e2e"; fail "the installed binary failed the uploads"; }
if grep -q SKIPPED "$work/e2e"; then
  echo "the test servers are not running: the installed binary was not run"
  exit 77
fi
echo "$(basename "$deb"): verified"
