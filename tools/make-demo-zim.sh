#!/usr/bin/env bash
# Builds the demo library's small encyclopedia archive from the pages in
# tools/demo-zim/ with zimwriterfs (package zim-tools):
#   tools/make-demo-zim.sh [output file]
# A page of generated picture noise makes the archive larger than 1 MiB,
# the smallest archive the library serves.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$top/demo/Encyclopedia/fernhold-demo-wikipedia.zim}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$top"/tools/demo-zim/* "$work/"
head -c 1300000 /dev/urandom > "$work/noise.bin"
mkdir -p "$(dirname "$out")"
rm -f "$out"
zimwriterfs --welcome=index.html --illustration=illustration.png --language=eng \
  --title="Fernhold Demo Wikipedia" --description="A tiny encyclopedia for trying the library" \
  --creator=Fernhold --publisher=Fernhold --name=fernhold_demo_wikipedia "$work" "$out" >/dev/null
echo "Made $out"
