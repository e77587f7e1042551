#!/usr/bin/env bash
# Makes the release bundles, one per processor, in the drive layout:
#   tools/release.sh [out folder]          (default: release/)
# For amd64 and arm64: <out>/<arch>/Fernhold/ (bin/<arch>/fernhold and
# fernhold-index, stripped, the web app and fonts inside the program,
# libzip in bin/<arch>/lib/, the start script bin/fernhold and README.txt)
# and <out>/fernhold-<version>-<arch>.tar.gz of it. Each program is checked
# to start (-h) on its processor, arm64 under qemu-aarch64.
set -euo pipefail
FERNHOLD_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$FERNHOLD_TOP/tools/setup.sh"
out="$(mkdir -p "${1:-$FERNHOLD_TOP/release}" && cd "${1:-$FERNHOLD_TOP/release}" && pwd)"
version="$(git -C "$FERNHOLD_TOP" describe --always --dirty 2>/dev/null || date +%Y%m%d)"
fernhold_install_packages
fernhold_install_arm64

for arch in amd64 arm64; do
  echo "== $arch"
  build="$FERNHOLD_TOP/build-release-$arch"
  opts=(-DFERNHOLD_STATIC=ON -DFERNHOLD_TESTS=OFF -DFERNHOLD_BENCH=OFF)
  triplet=x86_64-linux-gnu strip=strip run=()
  if [ "$arch" = arm64 ]; then
    opts+=(-DCMAKE_TOOLCHAIN_FILE="$FERNHOLD_TOP/tools/arm64-toolchain.cmake")
    triplet=aarch64-linux-gnu strip=aarch64-linux-gnu-strip run=(qemu-aarch64-static)
  fi
  fernhold_build "$build" "${opts[@]}" -- fernhold fernhold-index

  top="$out/$arch"
  rm -rf "$top"
  bin="$top/Fernhold/bin/$arch"
  mkdir -p "$bin/lib" "$top/Fernhold/bin/index"
  for p in fernhold fernhold-index; do
    "$strip" -o "$bin/$p" "$build/bin/$p"
  done
  # The one library without a static copy in Debian: carried beside the program.
  cp -L "/usr/lib/$triplet/libzip.so.4" "$bin/lib/libzip.so.4"
  "$strip" --strip-unneeded "$bin/lib/libzip.so.4"
  install -m 0755 "$FERNHOLD_TOP/tools/release/fernhold" "$top/Fernhold/bin/fernhold"

  # The shared libraries each file loads, for the README.
  libs=""
  for f in "$bin/fernhold" "$bin/fernhold-index" "$bin/lib/libzip.so.4"; do
    needed="$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
    libs+="    ${f#"$top/Fernhold/"}: $needed"$'\n'
  done
  awk -v libs="$libs" '{ if ($0 == "@LIBRARIES@") printf "%s", libs; else print }' \
    "$FERNHOLD_TOP/tools/release/README.txt" >"$top/Fernhold/README.txt"

  # Each program starts on its own processor.
  for p in fernhold fernhold-index; do
    if ! "${run[@]}" "$bin/$p" -h >/dev/null 2>&1; then
      echo "$arch/$p does not start"; exit 1
    fi
  done
  # Only the C library and what the README names: nothing else may be needed.
  for lib in $(readelf -d "$bin/fernhold" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$lib" in
      libc.so.6 | libm.so.6 | libzip.so.4 | ld-linux-*) ;;
      *) echo "$arch/fernhold needs $lib, which the bundle does not carry"; exit 1 ;;
    esac
  done
  # The library starts from the bundle on the demo library and reads an
  # e-book (libzip through the run path): through the start script on this
  # machine's own processor, the arm64 program under qemu.
  port=$((20000 + RANDOM % 20000))
  log="$(mktemp)"
  if [ "$arch" = amd64 ]; then
    "$top/Fernhold/bin/fernhold" -nobrowser -port "$port" -root "$FERNHOLD_TOP/demo" -index "$FERNHOLD_TOP/demo/index" >"$log" 2>&1 &
  else
    "${run[@]}" "$bin/fernhold" -nobrowser -port "$port" -root "$FERNHOLD_TOP/demo" -index "$FERNHOLD_TOP/demo/index" >"$log" 2>&1 &
  fi
  pid=$!
  for _ in $(seq 1 100); do grep -q "Open this in a web browser" "$log" && break; sleep 0.2; done
  url="$(sed -n 's/.*Open this in a web browser: *\(http[^ ]*\).*/\1/p' "$log" | head -1)"
  book="${url}lib/Books/A%20Kitchen%20Garden%20in%20Four%20Seasons.epub/"
  ok=1
  [ -n "$url" ] && curl -sf -o /dev/null "${url}api/status" && curl -sf "$book" | grep -q "Start reading" || ok=0
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  if [ "$ok" != 1 ]; then echo "$arch: the library did not start from the bundle:"; cat "$log"; rm -f "$log"; exit 1; fi
  rm -f "$log"

  tar -C "$top" -czf "$out/fernhold-$version-$arch.tar.gz" Fernhold
  echo "$out/fernhold-$version-$arch.tar.gz ($(du -h "$out/fernhold-$version-$arch.tar.gz" | cut -f1))"
done
