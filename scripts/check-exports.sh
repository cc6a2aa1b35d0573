#!/usr/bin/env bash
# Checks that a core library exports nothing but its two entry points.
set -euo pipefail
lib="$1"
allowed='^(pVemoTracer|vemoFindVDBInfo)$'
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
bad=$(echo "$exported" | grep -Ev "$allowed" | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports from $lib:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "$exported" | grep -qx pVemoTracer || { echo "pVemoTracer is not exported from $lib" >&2; exit 1; }
echo "exports of $lib: $(echo $exported)"
