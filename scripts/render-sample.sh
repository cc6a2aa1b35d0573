#!/usr/bin/env bash
# Renders the bundled sample scene with the console client, or says which
# step on the way is still missing.
set -uo pipefail
build_dir="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
client="$build_dir/bin/VemoClient"
scene="$root/samples/sample.vemo"

missing=()
[ -x "$client" ] || missing+=("the console client executable ($client)")
[ -f "$build_dir/bin/libVemoTracerAVX.so" ] || missing+=("the core library")
[ -f "$scene" ] || missing+=("the bundled sample scene ($scene)")
if [ -x "$client" ] && ! "$client" -version >/dev/null 2>&1; then
  missing+=("a console client that can load and render a scene file")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "render: cannot render the sample scene yet; missing:" >&2
  for m in "${missing[@]}"; do echo "  - $m" >&2; done
  exit 1
fi

mkdir -p "$root/out"
exec "$client" -scene "$scene" -outputpath "$root/out"
