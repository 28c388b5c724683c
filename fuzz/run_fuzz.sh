#!/usr/bin/env bash
# replay <binary> <dir>: runs every committed input of <dir> once (a crash fails the test).
# short <binary> <seed corpus> <runs> [dict]: a bounded coverage-guided run; new inputs go to a temporary
# folder so that the committed corpus stays as it is.
set -euo pipefail
mode=$1 bin=$2 dir=$3
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
case "$mode" in
  replay)
    shopt -s nullglob
    inputs=("$dir"/*)
    [ ${#inputs[@]} -gt 0 ] || { echo "no regression inputs in $dir"; exit 0; }
    "$bin" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}"
    ;;
  short)
    runs=$4 dict=${5:-}
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    args=(-runs="$runs" -timeout=5 -rss_limit_mb=2048 -max_len=4096 -seed=1 -print_final_stats=1)
    [ -n "$dict" ] && args+=(-dict="$dict")
    "$bin" "${args[@]}" "$tmp" "$dir"
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
