#!/usr/bin/env bash
# Start-up of the demo library: time from launch to the "Open this in a web
# browser" line, and the process's peak resident memory once it answers,
# for the native build and the arm64 build under qemu-aarch64 (emulated
# figures are indicative only: qemu translates every instruction and adds
# its own memory). Builds (build/, build-arm64/) must exist.
#   bench/startup_arm64.sh [rounds]        (default 5)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-5}"

measure() {  # <label> <program...>
  local label="$1"; shift
  local times=() mems=()
  for _ in $(seq 1 "$rounds"); do
    local port=$((20000 + RANDOM % 20000)) log
    log="$(mktemp)"
    local t0; t0=$(date +%s%N)
    "$@" -nobrowser -nolaunch -port "$port" -root "$top/demo" -index "$top/demo/index" >"$log" 2>&1 &
    local pid=$!
    until grep -q "Open this in a web browser" "$log"; do sleep 0.01; done
    local t1; t1=$(date +%s%N)
    curl -sf -o /dev/null "http://127.0.0.1:$port/api/status" || true
    times+=($(( (t1 - t0) / 1000000 )))
    mems+=($(awk '/VmHWM/ {print $2}' "/proc/$pid/status"))
    kill "$pid"; wait "$pid" 2>/dev/null || true
    rm -f "$log"
  done
  local t m
  t=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  m=$(printf '%s\n' "${mems[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-28s start %5d ms   peak memory %6.1f MiB   (median of %d)\n' "$label" "$t" "$(echo "$m / 1024" | bc -l)" "$rounds"
}

measure "native (x86-64)" "$top/build/bin/fernhold"
measure "arm64 under qemu-aarch64" qemu-aarch64-static "$top/build-arm64/bin/fernhold"
