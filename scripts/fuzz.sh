#!/usr/bin/env bash
# Long fuzz campaigns: builds the libFuzzer targets (clang-14, ASan + UBSan) and runs each for the given
# seconds with the given number of workers, all targets side by side.
#   scripts/fuzz.sh [seconds per target] [workers per target] [target...]
# The growing corpus lives outside the source tree (VN_FUZZ_WORK, default ~/.cache/vantor-factor/fuzz),
# seeded from fuzz/corpus/<target>; crashes, leaks and hangs (> 1 s) land in <work>/artifacts/<target>/.
# Each target's CPU time is printed at the end. A finding is replayed with: build-fuzz/fuzz/<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
workers=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_expression fuzz_config fuzz_arrow fuzz_talib)
work=${VN_FUZZ_WORK:-$HOME/.cache/vantor-factor/fuzz}
command -v clang++-14 >/dev/null || { echo "fuzz: clang++-14 is missing (apt-get install clang-14)" >&2; exit 1; }
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_FUZZ=ON \
  -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "${VN_JOBS:-8}" --target "${targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t" "$work/logs/$t"
  args=(-max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
        -artifact_prefix="$work/artifacts/$t/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="$PWD/fuzz/dict/$t.dict")
  # Fork mode keeps going after a finding, so every target gets its whole time.
  args+=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  (
    cd "$work/logs/$t"
    start=$(date +%s)
    # CPU time of the target and every worker it started.
    TIMEFORMAT="$t: %U s user + %S s system CPU over %R s"
    { time "$OLDPWD/build-fuzz/fuzz/$t" "${args[@]}" "$work/corpus/$t" "$OLDPWD/fuzz/corpus/$t" \
        > "$work/logs/$t/main.log" 2>&1 || echo "$t: stopped with status $? (see $work/logs/$t)"; } 2>> "$work/logs/cpu.txt"
    echo "$t: ran $(( $(date +%s) - start )) s" >> "$work/logs/cpu.txt"
  ) &
  pids+=($!)
done
wait "${pids[@]}"
cat "$work/logs/cpu.txt"
ls -l "$work"/artifacts/*/ 2>/dev/null || true
