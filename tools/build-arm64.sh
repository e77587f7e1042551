#!/usr/bin/env bash
# Cross-compiles the program, fernhold-index and the tests for arm64 (the
# Raspberry Pi) into build-arm64/, installing what is missing first:
#   tools/build-arm64.sh [targets...]      (default: everything but benchmarks)
# The same sources as the x86-64 build; tools/arm64-toolchain.cmake says how.
set -euo pipefail
FERNHOLD_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$FERNHOLD_TOP/tools/setup.sh"
fernhold_install_arm64 || { echo "Could not install the arm64 build's packages."; exit 1; }
fernhold_build "$FERNHOLD_TOP/build-arm64" -DCMAKE_TOOLCHAIN_FILE="$FERNHOLD_TOP/tools/arm64-toolchain.cmake" \
  -DFERNHOLD_BENCH=OFF -- "$@"
