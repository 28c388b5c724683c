#!/usr/bin/env bash
# Builds the library and the example programs, then runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target factor_example duckdb_factors
./build/factor_example
echo
./build/duckdb_factors
