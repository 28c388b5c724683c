#!/usr/bin/env bash
# Builds and runs every test. With --sanitize: the same suite under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build
flags=(-DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_SANITIZE=ON -DVN_BUILD_TESTS=ON)
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# The DuckDB interop test is part of the suite: never let a missing library skip it.
[ -x "$build/tests_interop" ] || { echo "tests_interop was not built: DuckDB's library was not found" >&2; exit 1; }
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
