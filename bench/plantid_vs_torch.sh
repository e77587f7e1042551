#!/usr/bin/env bash
# The plant identifier's picture model on one photo against PyTorch 1.13
# (Debian's python3-torch, its matrix products by OpenBLAS) running the same
# network in float32 on the same weights: a full-size ViT-B/16 with random
# weights made by tools/plantid/model.py. Both on all cores, first both
# limited to AVX2 (what most desktops have), then both with everything the
# processor has. Rounds alternate the two; the median ratio of times counts.
# Goal: at most 1.0. PyTorch runs with OMP_WAIT_POLICY=passive: by default
# its OpenMP threads spin while OpenBLAS's threads multiply, which on two
# cores makes it about three times slower; passive waiting is its best here. Memory: our peak with the model loaded against its
# 8-bit weight bytes (goal at most 1.3) and against PyTorch's peak (goal at
# most 0.3). ROUNDS (default 5) sets the rounds.
set -euo pipefail
FERNHOLD_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$FERNHOLD_TOP/tools/setup.sh"
fernhold_install_packages python3-torch python3-numpy libopenblas0-pthread
fernhold_build "$FERNHOLD_TOP/build" -- plantid_bench
ROUNDS="${ROUNDS:-5}"
py=/usr/bin/python3
tool="$FERNHOLD_TOP/tools/plantid/model.py"
bench="$FERNHOLD_TOP/build/bin/plantid_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Making a full-size model (12 blocks, 12 heads, random weights)..."
"$py" "$tool" make "$work/model.bin" --layers 12 --heads 12 --seed 3
"$py" -c "import numpy as np; np.random.default_rng(1).normal(0, 1, 3*224*224).astype('<f4').tofile('$work/prepared.f32')"

field() { sed -n "s/.*\b$1 \([0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# The two agree before anything is timed.
"$bench" "$work/model.bin" "$work/prepared.f32" -rounds 1 -out "$work/ours.f32" > /dev/null
"$py" "$tool" embed "$work/model.bin" "$work/prepared.f32" "$work/theirs.f32" --threads "$(nproc)"
"$py" -c "
import numpy as np
a, b = np.fromfile('$work/ours.f32', '<f4'), np.fromfile('$work/theirs.f32', '<f4')
c = float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))
print('cosine of the two embeddings: %.7f' % c)
assert c >= 0.99999, 'the embeddings disagree'
"

for level in avx2 best; do
  if [ "$level" = avx2 ]; then
    ours_set=avx2
    theirs_env=(OMP_WAIT_POLICY=passive OPENBLAS_CORETYPE=Haswell ATEN_CPU_CAPABILITY=avx2 DNNL_MAX_CPU_ISA=AVX2)
  else
    ours_set=""
    theirs_env=(OMP_WAIT_POLICY=passive)
    grep -qw avx512f /proc/cpuinfo && theirs_env+=(ATEN_CPU_CAPABILITY=avx512)
  fi
  ratios=() ; ours_t=() ; theirs_t=()
  for r in $(seq "$ROUNDS"); do
    o=$("$bench" "$work/model.bin" "$work/prepared.f32" ${ours_set:+-kernels "$ours_set"})
    t=$(env "${theirs_env[@]}" "$py" "$tool" bench "$work/model.bin" "$work/prepared.f32" --threads "$(nproc)")
    ot=$(echo "$o" | field embed_s); tt=$(echo "$t" | field embed_s)
    ours_t+=("$ot"); theirs_t+=("$tt"); ratios+=("$(awk -v a="$ot" -v b="$tt" 'BEGIN {printf "%.2f", a / b}')")
    echo "  $level round $r: ours $ot s ($(echo "$o" | sed 's/.*kernels \([a-z0-9]*\).*/\1/')), PyTorch $tt s"
    peak=$(echo "$o" | field peak_mb); weights=$(echo "$o" | field weights_mb); tpeak=$(echo "$t" | field peak_mb)
  done
  echo "$level: median time ours $(printf '%s\n' "${ours_t[@]}" | median) s, PyTorch $(printf '%s\n' "${theirs_t[@]}" | median) s;" \
    "median ratio $(printf '%s\n' "${ratios[@]}" | median) (rounds: ${ratios[*]}; goal at most 1.0)"
done
awk -v p="$peak" -v w="$weights" -v t="$tpeak" 'BEGIN {
  printf "memory: our peak %.1f MB for %.1f MB of 8-bit weights (%.2fx, goal at most 1.3); PyTorch peak %.1f MB (ours %.2fx of it, goal at most 0.3)\n", p, w, p / w, t, p / t }'
