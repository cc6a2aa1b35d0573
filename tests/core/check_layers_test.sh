#!/usr/bin/env bash
# The layer check against small planted trees: each case is one file in one
# folder with one include, and whether the check must accept it.
set -uo pipefail
script="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
check() {
  local expect="$1" file="$2" include="$3"
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/$(dirname "$file")"
  printf '#include "%s"\n' "$include" > "$tmp/tree/$file"
  local out rc
  out=$(bash "$script" "$tmp/tree" 2>&1)
  rc=$?
  if [ "$expect" = accept ] && [ $rc -ne 0 ]; then
    echo "FAIL: $file including $include was refused: $out"
    failures=$((failures + 1))
  elif [ "$expect" = refuse ] && { [ $rc -eq 0 ] || [[ "$out" != *"$file:1 includes \"$include\""* ]]; }; then
    echo "FAIL: $file including $include was not refused by name (rc $rc): $out"
    failures=$((failures + 1))
  fi
}

check refuse VemoTracer/util/Planted.cpp VemoTracer/scene/FileManager.h
check refuse VemoTracer/film/Planted.cpp VemoTracer/camera/CameraSampler.h
check refuse VemoTracer/core/Planted.h VemoTracer/util/Math8.h
check refuse shared/Planted.cpp VemoTracer/core/FrameContext.h
check refuse platform/Planted.cpp shared/hash/CityHash.h
check refuse client/main.cpp VemoTracer/scene/VemoTracer.h
check refuse VemoTracer/scene/Planted.cpp client/Options.h
check refuse VemoTracer/render/Planted.cpp tests/film/FilmTestSupport.h
check refuse VemoTracer/newfolder/Planted.cpp VemoTracer/core/FrameContext.h
check refuse VemoTracer/film/Planted.cpp VemoTracer/render/RenderScheduler.h
check accept VemoTracer/util/Planted.cpp VemoTracer/core/FrameContext.h
check accept VemoTracer/camera/Planted.cpp VemoTracer/film/Film.h
check accept VemoTracer/film/Planted.cpp VemoTracer/render/CameraRay.h
check accept VemoTracer/accel/Planted.cpp VemoTracer/scene/ResourceManager.h
check accept VemoTracer/scene/Planted.cpp VemoTracer/camera/CameraSampler.h
check accept client/main.cpp shared/interfaces/IVemoTracer.h
check accept VemoTracer/film/Planted.cpp Film.h

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "every planted include was judged right"
