#!/usr/bin/env bash
# Tile serving: fernhold's "/maptiles/" reading a 200,000-tile archive with
# two levels of leaf directories, against nginx serving the same tiles as
# z/x/y.pbf files. wrk picks tiles at random from the same list for both
# (50 connections); ROUNDS rounds (default 3) each measure nginx and then
# fernhold, and the median ratio of requests per second is printed.
# Goal: at least 0.8.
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
bench_start_nginx "$work" "$ng_port" "location /tiles/ { alias $work/files/; }" "open_file_cache max=300000;"

sample="$(sed -n 1000p "$work/paths.txt")"
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$fh_port/maptiles/bench/$sample" -o /dev/null &&
    curl -sf "http://127.0.0.1:$ng_port/tiles/$sample" -o /dev/null && break
  sleep 0.1
done
cmp <(curl -s "http://127.0.0.1:$fh_port/maptiles/bench/$sample") "$work/files/$sample"

cat > "$work/pick.lua" <<LUA
local paths = {}
for line in io.lines("$work/paths.txt") do paths[#paths + 1] = line end
local prefix = os.getenv("TILE_PREFIX")
request = function() return wrk.format("GET", prefix .. paths[math.random(#paths)]) end
LUA
rps() { TILE_PREFIX="$2" wrk -t2 -c50 -d"${DURATION}s" -s "$work/pick.lua" "$1" | awk '/Requests\/sec/ {print $2}'; }
ratios=()
for round in $(seq "$ROUNDS"); do
  ng=$(rps "http://127.0.0.1:$ng_port" /tiles/)
  fh=$(rps "http://127.0.0.1:$fh_port" /maptiles/bench/)
  ratio=$(awk -v a="$fh" -v b="$ng" 'BEGIN { printf "%.2f", a / b }')
  echo "round $round: nginx $ng requests/s, fernhold $fh requests/s, ratio $ratio"
  ratios+=("$ratio")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "median ratio fernhold/nginx: $median (goal: at least 0.80)"
