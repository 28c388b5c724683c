#!/usr/bin/env bash
# Fails when the shared library exports any symbol besides the vn_ functions.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
bad=$(printf '%s\n' "$syms" | grep -v '^vn_' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad" | head -20; exit 1
fi
printf '%s\n' "$syms" | grep -q '^vn_get_abi_version$' || { echo "vn_get_abi_version missing"; exit 1; }
echo "exports ok: $(printf '%s\n' "$syms" | wc -l) vn_ functions"
