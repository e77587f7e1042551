#!/usr/bin/env bash
# Serves the same 20 KB file from fernhold's "/lib/" and from nginx (both on
# loopback), loads each with wrk (50 connections) and prints the ratio of
# requests per second. Goal: at least 0.8.
set -euo pipefail
FERNHOLD_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$FERNHOLD_TOP/tools/setup.sh"
source "$FERNHOLD_TOP/bench/nginx.sh"
fernhold_install_packages nginx-light wrk
fernhold_build "$FERNHOLD_TOP/build" -- fernhold
DURATION="${DURATION:-10}"

bench_scratch

mkdir -p "$work/lib"
head -c 20480 /dev/urandom > "$work/lib/file20k.bin"

fh_port=$(bench_free_port)
ng_port=$(bench_free_port)

"$FERNHOLD_TOP/build/bin/fernhold" -nobrowser -nolaunch -root "$work/lib" -index "$work/index" -port "$fh_port" \
  > "$work/fernhold.log" 2>&1 &
fh_pid=$!

bench_start_nginx "$work" "$ng_port" "location /lib/ { alias $work/lib/; }"

for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$fh_port/lib/file20k.bin" -o /dev/null && curl -sf "http://127.0.0.1:$ng_port/lib/file20k.bin" -o /dev/null && break
  sleep 0.1
done
cmp <(curl -s "http://127.0.0.1:$fh_port/lib/file20k.bin") "$work/lib/file20k.bin"

rps() { wrk -t2 -c50 -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ng=$(rps "http://127.0.0.1:$ng_port/lib/file20k.bin")
fh=$(rps "http://127.0.0.1:$fh_port/lib/file20k.bin")
echo "nginx:    $ng requests/s"
echo "fernhold: $fh requests/s"
awk -v a="$fh" -v b="$ng" 'BEGIN { printf "ratio fernhold/nginx: %.2f (goal: at least 0.80)\n", a / b }'
