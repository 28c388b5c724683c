#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what was laid down, then configures, builds and runs
# the consumer against it twice: through the CMake package and through pkg-config.
set -euo pipefail
build=$1 consumer=$2 cc=$3 sanitize=${4:-OFF}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libVantorFactorNative.so.1.0.0' | head -1)")
[ -f "$libdir/libVantorFactorNative.so.1.0.0" ] || { echo "versioned library missing"; exit 1; }
[ "$(readlink "$libdir/libVantorFactorNative.so.1")" = libVantorFactorNative.so.1.0.0 ] || { echo "bad .so.1 link"; exit 1; }
[ "$(readlink "$libdir/libVantorFactorNative.so")" = libVantorFactorNative.so.1 ] || { echo "bad .so link"; exit 1; }
soname=$(readelf -d "$libdir/libVantorFactorNative.so.1.0.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libVantorFactorNative.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
for f in include/vantor_factor.h include/vantor_arrow_abi.h; do
  [ -f "$prefix/$f" ] || { echo "$f missing"; exit 1; }
done
[ -f "$libdir/cmake/VantorFactorNative/VantorFactorNativeConfigVersion.cmake" ] || { echo "version file missing"; exit 1; }
[ -f "$libdir/pkgconfig/VantorFactorNative.pc" ] || { echo "pkg-config file missing"; exit 1; }
# Nothing else: no static internals, test or benchmark binaries, fixtures.
extra=$(cd "$prefix" && find . -type f -o -type l | sort | grep -v -e '^./include/vantor_factor.h$' -e '^./include/vantor_arrow_abi.h$' \
  -e '/libVantorFactorNative\.so\(\.1\(\.0\.0\)\?\)\?$' -e '/cmake/VantorFactorNative/VantorFactorNative[A-Za-z-]*\.cmake$' \
  -e '/pkgconfig/VantorFactorNative\.pc$' || true)
[ -z "$extra" ] || { echo "unexpected files installed:"; echo "$extra"; exit 1; }

flags=()
if [ "$sanitize" = ON ]; then flags=(-DCMAKE_C_FLAGS=-fsanitize=address,undefined); fi
if [ "$sanitize" = thread ]; then flags=(-DCMAKE_C_FLAGS=-fsanitize=thread); fi
for via in OFF ON; do
  find=(-DCMAKE_PREFIX_PATH="$prefix")
  [ $via = OFF ] || find=()  # pkg-config alone finds it
  PKG_CONFIG_PATH="$libdir/pkgconfig" cmake -S "$consumer" -B "$tmp/consumer-$via" -DCMAKE_C_COMPILER="$cc" "${find[@]}" \
    -DVIA_PKGCONFIG=$via "${flags[@]}" >/dev/null
  cmake --build "$tmp/consumer-$via" >/dev/null
  "$tmp/consumer-$via/consumer"
done
echo "install ok"
