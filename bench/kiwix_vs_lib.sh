#!/usr/bin/env bash
# One encyclopedia article served by kiwix-serve (from the demo archive)
# against the same page served by fernhold's "/lib/" as a file, both on
# loopback, loaded by wrk over 50 keep-alive connections in alternating
# rounds (ROUNDS, default 3; DURATION seconds each, default 5). Users
# compare the library with the tools they know; there is no goal.
set -euo pipefail
FERNHOLD_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$FERNHOLD_TOP/tools/setup.sh"
source "$FERNHOLD_TOP/bench/nginx.sh"
fernhold_install_packages kiwix-tools zim-tools wrk
fernhold_build "$FERNHOLD_TOP/build" -- fernhold
DURATION="${DURATION:-5}"
ROUNDS="${ROUNDS:-3}"

bench_scratch
"$FERNHOLD_TOP/tools/make-demo-zim.sh" "$work/demo.zim" > /dev/null
kx_port=$(bench_free_port)
fh_port=$(bench_free_port)
kiwix-serve --port "$kx_port" --address 127.0.0.1 "$work/demo.zim" > "$work/kiwix.log" 2>&1 &
kx_pid=$!
trap 'kill "$kx_pid" 2>/dev/null || true; bench_cleanup' EXIT

# The article's address: kiwix-serve 3.3 names a book by its file name (newer ones put /content/ first).
article=""
for _ in $(seq 50); do
  for path in /demo/Water_purification.html /demo/A/Water_purification.html /content/demo/Water_purification.html; do
    if curl -sf "http://127.0.0.1:$kx_port$path" -o "$work/article.html"; then article=$path; break 2; fi
  done
  sleep 0.1
done
[ -n "$article" ] || { echo "kiwix-serve did not serve the article"; cat "$work/kiwix.log"; exit 1; }
mkdir -p "$work/lib"
cp "$work/article.html" "$work/lib/Water_purification.html"

"$FERNHOLD_TOP/build/bin/fernhold" -nobrowser -nolaunch -root "$work/lib" -index "$work/index" -port "$fh_port" \
  > "$work/fernhold.log" 2>&1 &
fh_pid=$!
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$fh_port/lib/Water_purification.html" -o /dev/null && break
  sleep 0.1
done
# The same page (the library adds its print script before "</body>").
curl -s "http://127.0.0.1:$fh_port/lib/Water_purification.html" -o "$work/ours.html"
cmp -n 3000 "$work/ours.html" "$work/article.html"
echo "article $article: $(stat -c %s "$work/article.html") bytes from kiwix-serve, $(stat -c %s "$work/ours.html") from /lib/"

rps() { wrk -t2 -c50 -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ratios=()
for r in $(seq "$ROUNDS"); do
  kx=$(rps "http://127.0.0.1:$kx_port$article")
  fh=$(rps "http://127.0.0.1:$fh_port/lib/Water_purification.html")
  echo "  round $r: kiwix-serve $kx/s, fernhold /lib/ $fh/s"
  ratios+=("$(awk -v a="$fh" -v b="$kx" 'BEGIN {printf "%.2f", a / b}')")
done
echo "fernhold /lib/ against kiwix-serve, requests/s: median ratio $(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}') (rounds ${ratios[*]})"
