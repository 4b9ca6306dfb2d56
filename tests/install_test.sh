#!/usr/bin/env bash
# Builds blocksync for a temporary prefix, installs it there, and checks that
# the installed tool finds its installed settings file without
# BLOCKSYNC_CONFIG, and that the file is installed readable by its owner only.
#
#   tests/install_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake -S "$source_dir" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$work/prefix" \
  -DCMAKE_BUILD_TYPE=None -DBLOCKSYNC_TESTS=OFF >/dev/null
cmake --build "$work/build" --target blocksync docs >/dev/null
cmake --install "$work/build" >/dev/null

conf=$work/prefix/etc/blocksync/blocksync.conf
[ -f "$conf" ] || fail "no settings file at $conf"
[ "$(stat -c %a "$conf")" = 600 ] || fail "settings file is not mode 0600"
cat >>"$conf" <<'SETTINGS'
BLOCKSYNC_ACCESS_KEY_ID=INSTALLTEST00001
BLOCKSYNC_ACCESS_KEY_SECRET=install-test-secret-not-real-0
BLOCKSYNC_DOMAIN_NAMES=installed.example.test
BLOCKSYNC_ENDPOINT=127.0.0.1:9
SETTINGS

# A dry run in delete mode needs neither Redis nor the service.
out=$(env -i PATH=/usr/bin:/bin "$work/prefix/bin/blocksync" --dry-run del) \
  || fail "the installed tool ended with $?"
grep -qx "domain names: installed.example.test" <<<"$out" || fail "settings file not read: $out"
grep -q "install-test-secret" <<<"$out" && fail "the dry run showed the secret"
"$work/prefix/bin/blocksync" --help | grep -qF "$conf" || fail "--help does not name $conf"
zcat "$work/prefix/share/man/man1/blocksync.1.gz" | grep -qF "$conf" \
  || fail "the man page does not name $conf"
echo "install test: ok"
