#!/usr/bin/env bash
# Compiles the minimal host program of docs/c-interface.md against the built library, runs it and
# compares what it prints with the output block that follows it there.
# Usage: check_host_program.sh <c-interface.md> <include dir> <library file> <C compiler> [sanitize]
set -euo pipefail
doc=$1 include=$2 library=$3 cc=$4 sanitize=${5:-OFF}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```c$/ {on=1; next} on && /^```$/ {exit} on {print}' "$doc" > "$work/host.c"
awk '/^```output$/ {on=1; next} on && /^```$/ {exit} on {print}' "$doc" > "$work/expected.txt"
[[ -s "$work/host.c" && -s "$work/expected.txt" ]] || { echo "no c or output block in $doc"; exit 1; }
flags=()
[[ "$sanitize" == ON ]] && flags=(-fsanitize=address,undefined)
"$cc" -std=c11 -Wall -Wextra -Werror "${flags[@]}" -I"$include" "$work/host.c" "$library" \
  -Wl,-rpath,"$(dirname "$library")" -o "$work/host"
"$work/host" > "$work/actual.txt"
diff -u "$work/expected.txt" "$work/actual.txt"
