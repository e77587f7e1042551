#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time.
#   tools/fuzz.sh [seconds per target]     (default 20)
# Prints one line per target, "ok" or "FAILED", and exits non-zero on a failure.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
out="$top/build-fuzz"
mkdir -p "$out"
if ! command -v clang++ >/dev/null; then echo "clang++ is not installed: fuzzing skipped"; exit 0; fi
common=("$top/src/mesh/wire.cpp" "$top/src/mesh/messages.cpp" "$top/src/util/text.cpp" "$top/src/util/html.cpp"
        "$top/src/util/strings.cpp")
status=0
for target in mesh_messages_fuzz mesh_frames_fuzz pmtiles_dir_fuzz tile_places_fuzz; do
  sources=("${common[@]}")
  [ "$target" = pmtiles_dir_fuzz ] && sources=("$top/src/maps/pmdir.cpp" "$top/src/util/gzip.cpp")
  [ "$target" = tile_places_fuzz ] && sources=("$top/src/maps/vtile.cpp")
  if ! clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$top/src" \
       "$top/tests/fuzz/$target.cpp" "${sources[@]}" -o "$out/$target" -lz 2>"$out/$target.build.log"; then
    echo "$target: FAILED to build"; tail -5 "$out/$target.build.log"; status=1; continue
  fi
  mkdir -p "$out/$target.corpus"
  if "$out/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=1024 "$out/$target.corpus" >"$out/$target.log" 2>&1; then
    echo "$target: ok ($(grep -oE 'stat::number_of_executed_units: [0-9]+' "$out/$target.log" | grep -oE '[0-9]+$' || echo '?') runs)"
  else
    echo "$target: FAILED"; grep -E "ERROR|SUMMARY|deadly" "$out/$target.log" | head -5; status=1
  fi
done
exit $status
