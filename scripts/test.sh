#!/usr/bin/env bash
# Builds and runs every test. With --sanitize: the same suite under ASan + UBSan. With --tsan: the suite
# under ThreadSanitizer, against a oneTBB built with it (scripts/setup.sh --tsan), with the planted race
# that proves TSan sees into the parallel loops. With --fuzz: every fuzz target replays its regression
# inputs and runs a bounded number of inputs from its seed corpus (clang-14, ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
bash scripts/setup.sh ${mode:+"$mode"} >/dev/null
build=build
flags=(-DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=ON)
jobs=$(nproc)
case "$mode" in
  "") ;;
  --sanitize)
    build=build-sanitize
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_SANITIZE=ON -DVN_BUILD_TESTS=ON)
    export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    ;;
  --tsan)
    build=build-tsan
    tbb=$(bash scripts/setup.sh --tsan | tail -1)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_TSAN=ON -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=OFF
           -DTBB_DIR="$tbb/lib/cmake/TBB")
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ;;
  --fuzz)
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_FUZZ=ON -DVN_BUILD_TESTS=OFF \
      -DVN_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets
    exec ctest --test-dir build-fuzz -j "$jobs" --output-on-failure --timeout 600
    ;;
  *) echo "usage: scripts/test.sh [--sanitize | --tsan | --fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# The DuckDB interop test is part of the suite: never let a missing library skip it.
[ "$mode" = --tsan ] || [ -x "$build/tests_interop" ] || { echo "tests_interop was not built: DuckDB's library was not found" >&2; exit 1; }
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
