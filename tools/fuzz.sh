#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time.
#   tools/fuzz.sh [seconds per target] [target]   (default 20 s, every target)
# Each target is built from its own file and the sources it exercises (so
# that those are instrumented), linked against the release build's
# libraries (build/, made first by ./test or ./run). Each runs on its seed
# corpus kept in tests/fuzz/corpus/<target> and a working corpus under
# build-fuzz/. Prints one line per target, "ok" or "FAILED", and exits
# non-zero on a failure.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
only="${2:-}"
out="$top/build-fuzz"
mkdir -p "$out"
if ! command -v clang++ >/dev/null; then echo "clang++ is not installed: fuzzing skipped"; exit 0; fi

libs=()
for lib in core plantid ebooks printing photos pictures maps mesh sharing ai archives search http platform util; do
  libs+=("$top/build/src/$lib/libfernhold_$lib.a")
done
libs+=("$top/build/src/plantid/libfernhold_plantid_model.a" "$top/build/assets/libfernhold_assets.a")
for l in "${libs[@]}"; do
  [ -f "$l" ] || { echo "fuzzing: the release build is missing ($l): build first"; echo "fuzz: FAILED"; exit 1; }
done
system=(-lboost_json -lboost_url -lssl -lcrypto -lz -ldeflate -lutf8proc -lre2 -lpugixml -lzip -ljpeg -lpng -lgif -lpthread)
s="$top/src"
http_defs=(-DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED)

# target | the sources it exercises (instrumented)
targets=(
  "mesh_messages_fuzz|$s/mesh/wire.cpp $s/mesh/messages.cpp $s/util/text.cpp $s/util/html.cpp $s/util/strings.cpp"
  "mesh_frames_fuzz|$s/mesh/wire.cpp $s/mesh/messages.cpp"
  "pmtiles_dir_fuzz|$s/maps/pmdir.cpp $s/util/gzip.cpp"
  "tile_places_fuzz|$s/maps/vtile.cpp"
  "http_request_fuzz|$s/http/connection.cpp $s/http/mux.cpp $s/http/reply.cpp $s/http/request.cpp"
  "byte_range_fuzz|$s/http/byte_range.cpp"
  "path_fuzz|$s/http/request.cpp $s/util/strings.cpp"
  "http_dates_fuzz|$s/http/dates.cpp"
  "html_entities_fuzz|$s/util/html.cpp $s/search/words.cpp"
  "gzip_lines_fuzz|$s/util/gzip_lines.cpp"
  "chunk_line_fuzz|$s/search/chunk_line.cpp"
  "words_fuzz|$s/search/words.cpp"
  "image_fuzz|$s/search/image.cpp $s/search/index.cpp"
  "index_load_fuzz|$s/search/index.cpp $s/util/gzip_members.cpp $s/util/gzip_lines.cpp"
  "plantid_fuzz|$s/plantid/model.cpp $s/plantid/kit.cpp"
  "archive_text_fuzz|$s/archives/kiwix.cpp $s/archives/passage.cpp"
  "post_bodies_fuzz|$s/maps/pins.cpp $s/mesh/store.cpp $s/maps/jobs.cpp $s/util/json.cpp"
  "epub_fuzz|$s/ebooks/book.cpp $s/ebooks/reader.cpp"
  "print_jobs_fuzz|$s/printing/layout.cpp $s/printing/printer.cpp"
  "pictures_fuzz|$s/pictures/exif.cpp $s/pictures/picture.cpp $s/pictures/scale.cpp"
  "state_files_fuzz|$s/ai/settings.cpp $s/maps/pins.cpp $s/mesh/store.cpp $s/maps/jobs.cpp $s/util/json.cpp"
)

status=0
for entry in "${targets[@]}"; do
  target="${entry%%|*}"
  [ -n "$only" ] && [ "$target" != "$only" ] && continue
  read -r -a sources <<<"${entry#*|}"
  defs=()
  [ "$target" = http_request_fuzz ] && defs=("${http_defs[@]}")
  if ! clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined "${defs[@]}" -I"$s" -I"$top" -I"$top/tests" \
       "$top/tests/fuzz/$target.cpp" "${sources[@]}" -Wl,--start-group "${libs[@]}" -Wl,--end-group "${system[@]}" \
       -o "$out/$target" 2>"$out/$target.build.log"; then
    echo "$target: FAILED to build"; grep -E "error" "$out/$target.build.log" | head -5; status=1; continue
  fi
  mkdir -p "$out/$target.corpus" "$top/tests/fuzz/corpus/$target"
  if (cd "$out" && "$out/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=20 \
        "$out/$target.corpus" "$top/tests/fuzz/corpus/$target" >"$out/$target.log" 2>&1); then
    echo "$target: ok ($(grep -oE 'stat::number_of_executed_units: [0-9]+' "$out/$target.log" | grep -oE '[0-9]+$' || echo '?') runs)"
  else
    echo "$target: FAILED"; grep -E "ERROR|SUMMARY|deadly|abort" "$out/$target.log" | head -5; status=1
  fi
done
exit $status
