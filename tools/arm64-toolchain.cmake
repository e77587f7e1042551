# Cross-compiling for the library box (Linux on arm64, a Raspberry Pi) with
# Debian's aarch64-linux-gnu compilers against Debian's multiarch arm64
# development packages (dpkg --add-architecture arm64; the ":arm64" -dev
# packages): headers are shared in /usr/include, libraries and pkg-config
# files live under the aarch64-linux-gnu triplet. Test programs run under
# qemu-aarch64-static, also when CMake lists the tests at build time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Only arm64 libraries; programs (the code generators, pkg-config) are the
# build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
