#!/usr/bin/env bash
# Fails when the shared library exports any symbol besides the vn_ functions.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
bad=$(printf '%s\n' "$syms" | grep -v '^vn_' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad" | head -20; exit 1
fi
for f in vn_get_abi_version vn_create_engine vn_dispose_engine vn_get_last_error vn_get_build_info vn_load_data \
         vn_compute_factors vn_analyze_ic_atomic vn_analyze_ic_summary vn_compute_ic_summary vn_release_array_stream; do
  grep -qx "$f" <<<"$syms" || { echo "$f missing"; exit 1; }
done
echo "exports ok: $(printf '%s\n' "$syms" | wc -l) vn_ functions"
