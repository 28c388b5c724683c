#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages, only those missing, and DuckDB's C
# library (for the interop test and the DuckDB example) from npm into a folder outside the source tree.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libtbb-dev rapidjson-dev libicu-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The same folder CMake looks in by default (cache variable VN_DUCKDB_DIR).
duckdb_package=@duckdb/node-bindings-linux-x64@1.5.6-r.1
duckdb_dir=${VN_DUCKDB_DIR:-$HOME/.cache/vantor-factor/duckdb-1.5.6-r.1}
duckdb_lib=$duckdb_dir/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so
if [ ! -f "$duckdb_lib" ]; then
  mkdir -p "$duckdb_dir"
  if ! npm install --prefix "$duckdb_dir" --no-audit --no-fund --loglevel=error "$duckdb_package" >&2 ||
     [ ! -f "$duckdb_lib" ]; then
    echo "setup: could not install $duckdb_package from the npm registry into $duckdb_dir" >&2
    exit 1
  fi
fi
