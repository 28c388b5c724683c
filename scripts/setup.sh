#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages, only those missing, and DuckDB's C
# library (for the interop test and the DuckDB example) from npm into a folder outside the source tree.
# --fuzz adds clang-14; --tsan also builds oneTBB with ThreadSanitizer and prints its install folder.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libtbb-dev rapidjson-dev libicu-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)
# The fuzz targets need clang with libFuzzer.
if [ "${1:-}" = "--fuzz" ]; then
  for p in clang-14 libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi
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

# --tsan: oneTBB built with ThreadSanitizer from Debian's source package of the installed version, so that
# TSan sees TBB's own synchronisation (an uninstrumented libtbb makes every ParallelFor look racy).
if [ "${1:-}" = "--tsan" ]; then
  tbb_version=$(dpkg-query -W -f='${Version}' libtbb-dev)
  tbb_prefix=${VN_TBB_TSAN_DIR:-$HOME/.cache/vantor-factor/tbb-tsan-$tbb_version}
  if [ ! -f "$tbb_prefix/lib/cmake/TBB/TBBConfig.cmake" ]; then
    if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    command -v dpkg-source >/dev/null || "${sudo[@]}" apt-get install -y -qq --no-install-recommends dpkg-dev
    if ! apt-get source --print-uris onetbb="$tbb_version" >/dev/null 2>&1; then
      printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
        "${sudo[@]}" tee /etc/apt/sources.list.d/vantor-deb-src.sources >/dev/null
      "${sudo[@]}" apt-get update -qq
    fi
    src=$(mktemp -d)
    trap 'rm -rf "$src"' EXIT
    (cd "$src" && apt-get source -qq onetbb="$tbb_version" >/dev/null)
    tbb_src=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'onetbb-*' | head -1)
    cmake -S "$tbb_src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_TEST=OFF \
      -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DTBB_SANITIZE=thread -DTBBMALLOC_BUILD=OFF \
      -DCMAKE_INSTALL_PREFIX="$tbb_prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$src/build" -j "$(nproc)" >/dev/null
    cmake --install "$src/build" >/dev/null
  fi
  echo "$tbb_prefix"
fi
