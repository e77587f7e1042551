#!/usr/bin/env bash
# Puts the map drawing library (MapLibre GL JS, from the npm registry) into a
# drive's Map folder, beside the map page: Map/maplibre/. Installs the npm
# package here first when it is missing. Nothing is fetched at run time.
#   tools/map-page/install.sh MAP_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
map="${1:?usage: install.sh MAP_FOLDER}"
dist="$here/node_modules/maplibre-gl/dist"
if [ ! -f "$dist/maplibre-gl.js" ]; then
  (cd "$here" && { npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null 2>&1; })
fi
[ -f "$dist/maplibre-gl.js" ] || { echo "Could not install the map drawing library (npm package maplibre-gl)." >&2; exit 1; }
mkdir -p "$map/maplibre"
for f in maplibre-gl.js maplibre-gl.css LICENSE.txt; do
  cmp -s "$dist/$f" "$map/maplibre/$f" || cp "$dist/$f" "$map/maplibre/$f"
done
