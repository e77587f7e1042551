# Shared by ./run and ./test: installs the Debian packages the build needs
# (quietly when all are present) and builds the program. Sourced, not run.

FERNHOLD_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libutf8proc-dev libre2-dev libpugixml-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libjpeg-turbo-progs dosfstools imagemagick libimage-exiftool-perl
  xfonts-base pcf2bdf libzip-dev epubcheck libxxhash-dev libdeflate-dev libdeflate-tools
  python3-torch python3-pil mtools whois shellcheck
  poppler-utils kiwix-tools zim-tools python3 iproute2 chromium clang
  libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl nginx-light
)

fernhold_install_packages() {
  local missing=()
  for p in "${FERNHOLD_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js for the web app's tests: Debian's own unless a newer one is there.
  command -v node >/dev/null || missing+=(nodejs npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The arm64 cross-build: Debian's cross compilers, qemu to run what they
# make, and the arm64 copies of the libraries the program links.
FERNHOLD_ARM64_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user-static
  libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 libboost-url1.81-dev:arm64
  libssl-dev:arm64 zlib1g-dev:arm64 libutf8proc-dev:arm64 libre2-dev:arm64 libpugixml-dev:arm64
  libjpeg62-turbo-dev:arm64 libpng-dev:arm64 libgif-dev:arm64 libzip-dev:arm64 libdeflate-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)

fernhold_install_arm64() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  fi
  local missing=()
  for p in "${FERNHOLD_ARM64_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# fernhold_build <build dir> [extra cmake options...] -- [targets...]
fernhold_build() {
  local dir="$1"; shift
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  targets=("$@")
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$FERNHOLD_TOP" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${opts[@]}" >/dev/null || return 1
  fi
  local t=()
  for x in "${targets[@]}"; do t+=(--target "$x"); done
  # The build's own status decides (a filter in a pipe would hide it where
  # pipefail is set); its messages are shown without the progress lines.
  local log status=0
  log="$(mktemp)"
  cmake --build "$dir" --parallel "$(nproc)" "${t[@]}" >"$log" 2>&1 || status=$?
  grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' "$log" || true
  rm -f "$log"
  return "$status"
}
