#!/usr/bin/env bash
# Tile serving: fernhold's "/maptiles/" reading a 200,000-tile archive with
# two levels of leaf directories, against nginx serving the same tiles as
# z/x/y.pbf files (its open-file cache on). wrk picks tiles at random from
# the same list for both, over 50 and then 500 connections; ROUNDS rounds
# (default 3) each measure nginx and then fernhold, and the median ratios of
# requests per second (goal at least 0.9) and p99 latency (goal at most 1.5)
# are printed.
set -euo pipefail
FERNHOLD_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$FERNHOLD_TOP/tools/setup.sh"
source "$FERNHOLD_TOP/bench/nginx.sh"
fernhold_install_packages nginx-light wrk
fernhold_build "$FERNHOLD_TOP/build" -- fernhold make_tile_bench
DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"

bench_scratch
"$FERNHOLD_TOP/build/bin/make_tile_bench" "$work"

fh_port=$(bench_free_port)
ng_port=$(bench_free_port)
"$FERNHOLD_TOP/build/bin/fernhold" -nobrowser -nolaunch -root "$work/lib" -index "$work/index" -port "$fh_port" \
  > "$work/fernhold.log" 2>&1 &
fh_pid=$!
# Its open-file cache holds as many tiles open as the open-file limit leaves
# beside the 500 connections (nginx cannot raise the limit past the hard
# one: a cache past it fails requests once full).
nofile=$(ulimit -Hn)
[ "$nofile" = unlimited ] && nofile=310000
NGINX_NOFILE=$nofile bench_start_nginx "$work" "$ng_port" "location /tiles/ { alias $work/files/; }" \
  "open_file_cache max=$((nofile - 1200));"

sample="$(sed -n 1000p "$work/paths.txt")"
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$fh_port/maptiles/bench/$sample" -o /dev/null &&
    curl -sf "http://127.0.0.1:$ng_port/tiles/$sample" -o /dev/null && break
  sleep 0.1
done
cmp <(curl -s "http://127.0.0.1:$fh_port/maptiles/bench/$sample") "$work/files/$sample"
cmp <(curl -s "http://127.0.0.1:$ng_port/tiles/$sample") "$work/files/$sample"

cat > "$work/pick.lua" <<LUA
local paths = {}
for line in io.lines("$work/paths.txt") do paths[#paths + 1] = line end
local prefix = os.getenv("TILE_PREFIX")
request = function() return wrk.format("GET", prefix .. paths[math.random(#paths)]) end
LUA
for conns in 50 500; do
  rates=(); tails=()
  for round in $(seq "$ROUNDS"); do
    read -r ng ng_p99 < <(TILE_PREFIX=/tiles/ bench_measure "http://127.0.0.1:$ng_port" "$conns" -s "$work/pick.lua")
    read -r fh fh_p99 < <(TILE_PREFIX=/maptiles/bench/ bench_measure "http://127.0.0.1:$fh_port" "$conns" -s "$work/pick.lua")
    echo "  $conns connections, round $round: nginx $ng/s (p99 $ng_p99 ms), fernhold $fh/s (p99 $fh_p99 ms)"
    rates+=("$(bench_ratio "$fh" "$ng")")
    tails+=("$(bench_ratio "$fh_p99" "$ng_p99")")
  done
  echo "$conns connections: requests/s ratio fernhold/nginx $(printf '%s\n' "${rates[@]}" | bench_median) (rounds ${rates[*]}; goal at least 0.9)," \
    "p99 ratio $(printf '%s\n' "${tails[@]}" | bench_median) (rounds ${tails[*]}; goal at most 1.5)"
done
