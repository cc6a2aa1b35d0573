#!/usr/bin/env bash
# Checks that no source of the core built with the extended instruction set
# runs code at load time: only sources built for plain x86-64 (shared/,
# platform/ and the load hook itself) may have static initialisers.
set -euo pipefail
lib="$1"
root="$2"
bad=0
for sym in $(nm "$lib" | awk '$3 ~ /^_GLOBAL__sub_I_/ {print $3}'); do
  file="${sym#_GLOBAL__sub_I_}"
  if find "$root/VemoTracer" -name "$file" ! -name Exports.cpp | grep -q .; then
    echo "static initialiser in a core source: $file" >&2
    bad=1
  fi
done
exit $bad
