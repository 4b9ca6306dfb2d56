#!/usr/bin/env bash
# Installs a build of blocksync (its default prefix, /usr/local) into a
# temporary root with DESTDIR, and checks what it installs: the tool, the
# recorder, the man pages, the units with their drop-in directory, the
# generator, the lock directory's and group's files, the guide and examples,
# and the settings file, made from the template once, readable by its owner
# only. Then, in a mount namespace of its own where the prefix's etc is the
# temporary root's, the installed tool must find that settings file without
# BLOCKSYNC_CONFIG (as root only).
#
#   tests/install_test.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$work/root
DESTDIR=$root cmake --install "$build" >/dev/null
conf=$prefix/etc/blocksync/blocksync.conf
[ -f "$root$conf" ] || fail "no settings file at $conf"
[ "$(stat -c %a "$root$conf")" = 600 ] || fail "settings file is not mode 0600"
cmp -s "$root$conf" "$root$prefix/share/blocksync/blocksync.conf" || fail "settings file is not the template"
units=$root$prefix/lib/systemd/system
for unit in blocksync.service blocksync@.service blocksync-check@.service blocksync-del@.service \
            blocksync-watch.service blocksync-watch@.service; do
  [ -f "$units/$unit" ] || fail "no unit $unit"
  [ "$(readlink "$units/$unit.d")" = "$prefix/etc/blocksync/units.d" ] || fail "$unit.d is no link to units.d"
done
for doc in guide.md.gz changelog.gz copyright; do
  [ -f "$root$prefix/share/doc/blocksync/$doc" ] || fail "no $doc in the documentation"
done
for file in share/blocksync/examples/alerts.yml share/blocksync/examples/metrics.conf \
            share/blocksync/examples/credentials.conf share/blocksync/examples/cron \
            libexec/blocksync/blocksync-record sbin/blocksync-retire \
            lib/systemd/system-generators/blocksync-generator lib/tmpfiles.d/blocksync.conf \
            lib/sysusers.d/blocksync.conf share/man/man8/blocksync-retire.8.gz \
            bin/blocksync-watch share/man/man1/blocksync-watch.1.gz; do
  [ -f "$root$prefix/$file" ] || fail "no $prefix/$file"
done
grep -qx "ExecStopPost=+$prefix/libexec/blocksync/blocksync-record .*" \
  "$root$prefix/share/blocksync/examples/metrics.conf" || fail "metrics.conf does not run the installed recorder"
# An edited settings file survives another install.
echo "# edited" >>"$root$conf"
DESTDIR=$root cmake --install "$build" >/dev/null
[ "$(tail -1 "$root$conf")" = "# edited" ] || fail "another install replaced the settings file"

tool=$root$prefix/bin/blocksync
"$tool" --help | grep -qF "$conf" || fail "--help does not name $conf"
zcat "$root$prefix/share/man/man1/blocksync.1.gz" | grep -qF "$conf" \
  || fail "the man page does not name $conf"

if [ "$(id -u)" = 0 ] && [ -d "$prefix/etc" ]; then
  cat >>"$root$conf" <<'SETTINGS'
BLOCKSYNC_ACCESS_KEY_ID=INSTALLTEST00001
BLOCKSYNC_ACCESS_KEY_SECRET=install-test-secret-not-real-0
BLOCKSYNC_DOMAIN_NAMES=installed.example.test
BLOCKSYNC_ENDPOINT=127.0.0.1:9
SETTINGS
  # A dry run in delete mode needs no Redis; nothing listens at the
  # endpoint, which it says after its report, with status 1.
  status=0
  # shellcheck disable=SC2016  # expanded by the inner shell
  out=$(unshare --mount --propagation private -- sh -c '
    mount -t tmpfs tmpfs "$1/etc" && mkdir "$1/etc/blocksync" &&
    mount --bind "$2" "$1/etc/blocksync" &&
    exec env -i PATH=/usr/bin:/bin "$3" --dry-run del 2>/dev/null' sh "$prefix" \
    "$root$prefix/etc/blocksync" "$tool") || status=$?
  [ "$status" = 1 ] || fail "the installed tool ended with $status, not 1"
  grep -qx "domain names: installed.example.test" <<<"$out" || fail "settings file not read: $out"
  ! grep -q "install-test-secret" <<<"$out" || fail "the dry run showed the secret"
fi
echo "install test: ok"
