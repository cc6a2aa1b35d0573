#!/usr/bin/env bash
# Checks that no source of the core built with the extended instruction set
# runs code at load time: only sources built for plain x86-64 (shared/,
# platform/, the load hook itself and the core sources named after the two
# paths) may have static initialisers.
set -euo pipefail
lib="$1"
root="$2"
shift 2
plain=" "
for src in "$@"; do plain+="$(basename "$src") "; done
bad=0
for sym in $(nm "$lib" | awk '$3 ~ /^_GLOBAL__sub_I_/ {print $3}'); do
  file="${sym#_GLOBAL__sub_I_}"
  [[ "$plain" == *" $file "* ]] && continue
  if find "$root/VemoTracer" -name "$file" ! -name Exports.cpp | grep -q .; then
    echo "static initialiser in a core source: $file" >&2
    bad=1
  fi
done
exit $bad
