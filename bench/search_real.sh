#!/usr/bin/env bash
# The search benchmark on real text: the HTML documentation Debian's
# python3-doc package installs, indexed with fernhold-index.
#   bench/search_real.sh [build dir]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
docs=/usr/share/doc/python3.11/html
[ -d "$docs" ] || { echo "install python3-doc first (apt-get install python3-doc)"; exit 1; }
out="${TMPDIR:-/tmp}/fernhold-pydoc-index"
if [ ! -f "$out/chunks.jsonl.gz" ]; then
  time "$build/bin/fernhold-index" -out "$out" "$docs"
fi
"$build/bin/search_bench" -index "$out"
