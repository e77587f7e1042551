#!/usr/bin/env bash
# Serves the same 20 KB file from fernhold's "/lib/" and from nginx (both on
# loopback) and loads each with wrk over keep-alive connections, 50 and then
# 500 of them, in rounds that alternate them (ROUNDS, default 3; DURATION
# seconds each, default 10): the median ratio of requests per second (goal
# at least 0.9) and of p99 latency (goal at most 1.5), and the ratio against
# a second nginx with its open-file cache on. Then 10,000 idle
# kept-alive connections (IDLE to change) are opened to each and the
# growth of resident memory per connection compared (goal at most 4x
# nginx's; nginx's is its master and workers together).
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

NGINX_CONNECTIONS=12000 bench_start_nginx "$work" "$ng_port" "location /lib/ { alias $work/lib/; }"
nc_port=$(bench_free_port)
bench_start_nginx "$work/cached" "$nc_port" "location /lib/ { alias $work/lib/; }" "open_file_cache max=1000;"

for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$fh_port/lib/file20k.bin" -o /dev/null && curl -sf "http://127.0.0.1:$ng_port/lib/file20k.bin" -o /dev/null &&
    curl -sf "http://127.0.0.1:$nc_port/lib/file20k.bin" -o /dev/null && break
  sleep 0.1
done
# Every server must serve the file itself, not an error page.
for port in "$fh_port" "$ng_port" "$nc_port"; do
  cmp <(curl -s "http://127.0.0.1:$port/lib/file20k.bin") "$work/lib/file20k.bin"
done

ROUNDS="${ROUNDS:-3}"
# Each round: nginx as configured above (no open-file cache), nginx with
# its open-file cache (ours keeps recently asked-for files open too), and
# fernhold.
for conns in 50 500; do
  rates=(); tails=(); cached=()
  for r in $(seq "$ROUNDS"); do
    read -r ng_rps ng_p99 < <(bench_measure "http://127.0.0.1:$ng_port/lib/file20k.bin" "$conns")
    read -r nc_rps nc_p99 < <(bench_measure "http://127.0.0.1:$nc_port/lib/file20k.bin" "$conns")
    read -r fh_rps fh_p99 < <(bench_measure "http://127.0.0.1:$fh_port/lib/file20k.bin" "$conns")
    echo "  $conns connections, round $r: nginx $ng_rps/s (p99 $ng_p99 ms), nginx with open_file_cache $nc_rps/s" \
      "(p99 $nc_p99 ms), fernhold $fh_rps/s (p99 $fh_p99 ms)"
    rates+=("$(bench_ratio "$fh_rps" "$ng_rps")")
    tails+=("$(bench_ratio "$fh_p99" "$ng_p99")")
    cached+=("$(bench_ratio "$fh_rps" "$nc_rps")")
  done
  echo "$conns connections: requests/s ratio fernhold/nginx $(printf '%s\n' "${rates[@]}" | bench_median) (rounds ${rates[*]}; goal at least 0.9)," \
    "p99 ratio $(printf '%s\n' "${tails[@]}" | bench_median) (rounds ${tails[*]}; goal at most 1.5);" \
    "against nginx with open_file_cache $(printf '%s\n' "${cached[@]}" | bench_median) (rounds ${cached[*]})"
done

idle="${IDLE:-10000}"
ng_pids=$(cat "$work/nginx.pid"; pgrep -P "$(cat "$work/nginx.pid")")
# shellcheck disable=SC2086
ng_idle=$(python3 "$FERNHOLD_TOP/bench/idle_connections.py" "$ng_port" /lib/file20k.bin "$idle" $ng_pids)
fh_idle=$(python3 "$FERNHOLD_TOP/bench/idle_connections.py" "$fh_port" /lib/file20k.bin "$idle" "$fh_pid")
echo "idle connections ($idle): nginx $ng_idle; fernhold $fh_idle"
ng_per=$(echo "$ng_idle" | sed 's/.*per_connection_bytes \([-0-9.]*\).*/\1/')
fh_per=$(echo "$fh_idle" | sed 's/.*per_connection_bytes \([-0-9.]*\).*/\1/')
awk -v a="$fh_per" -v b="$ng_per" 'BEGIN { printf "memory per idle connection: fernhold %.0f bytes, nginx %.0f bytes, ratio %.2f (goal at most 4)\n", a, b, a / b }'
