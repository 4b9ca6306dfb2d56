#!/usr/bin/env bash
# The include check passes on the sources as they are, and fails on a copy
# with an include planted upward, and on one planted into a folder's own
# header.
#
#   tests/check_includes_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check=$source_dir/scripts/lib/check-includes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "include check test: $*" >&2; exit 1; }

"$check" "$source_dir/src" >/dev/null || fail "the sources do not pass"
plant() {  # FILE INCLUDE EXPECTED
  rm -rf "$work/src"
  cp -r "$source_dir/src" "$work/src"
  sed -i "1a #include \"$2\"" "$work/src/$1"
  local out
  if out=$("$check" "$work/src"); then fail "$2 planted in $1 passed"; fi
  grep -qF "$3" <<<"$out" || fail "$2 planted in $1: $out"
}
plant base/text.cc net/http/fetch.h "includes net/http/fetch.h, on floor 3, from floor 1"
plant net/redis/store.cc net/http/fetch.h "includes net/http/fetch.h, on floor 3, from floor 3"
plant run/main.cc net/http/exchange.h "includes net/http/exchange.h, which net/http keeps to itself"
echo "include check test: ok"
