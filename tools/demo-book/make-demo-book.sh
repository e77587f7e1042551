#!/bin/sh
# Makes the demo library's e-book, demo/Books/A Kitchen Garden in Four Seasons.epub,
# from book.md and a picture drawn here (pandoc and ImageMagick). The result
# is committed; run this again only after changing the text.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../demo/Books/A Kitchen Garden in Four Seasons.epub"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The bed seen from above: soil, two paths, four rows of plants.
convert -size 600x340 xc:'#f4efe4' \
  -fill '#8a6a4a' -draw 'rectangle 60,60 540,280' \
  -fill '#d9cbb0' -draw 'rectangle 60,160 540,180' -draw 'rectangle 290,60 310,280' \
  -fill '#3f8f3a' \
  -draw 'circle 100,95 112,95' -draw 'circle 160,95 172,95' -draw 'circle 220,95 232,95' \
  -draw 'circle 100,135 108,135' -draw 'circle 150,135 158,135' -draw 'circle 200,135 208,135' -draw 'circle 250,135 258,135' \
  -draw 'circle 350,100 366,100' -draw 'circle 430,100 446,100' -draw 'circle 500,100 516,100' \
  -draw 'ellipse 420,230 100,22 0,360' -draw 'ellipse 170,230 90,18 0,360' \
  -strip "$work/bed.png"
cp "$here/book.md" "$work/"
(cd "$work" && pandoc book.md --from markdown --to epub3 --toc --epub-chapter-level 1 -o book.epub)
mkdir -p "$(dirname "$out")"
cp "$work/book.epub" "$out"
echo "Wrote $out"
