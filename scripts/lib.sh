# Shared by scripts/test, scripts/demo, scripts/bench and scripts/fuzz.
# ensure_packages [build|test|fuzz]: installs the Debian packages that are
# missing, when run as root. build: what the tool's build needs; test: that,
# the test library, what the package check uses (file and dpkg-shlibdeps,
# with which cpack finds the package's dependencies, man for its manual
# page and lintian for the package), dosbox and nasm for the emulator
# test, pybind11, the Python headers, pytest and mypy for the Python
# module, and what the fuzz targets need; fuzz: the build's and clang with
# libFuzzer and the sanitizer runtimes.
ensure_packages() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  command -v g++ >/dev/null || need+=(g++)
  if [ "${1:-build}" = test ]; then
    [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
    command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
    command -v file >/dev/null || need+=(file)
    command -v man >/dev/null || need+=(man-db)
    # The file-server test: Samba's smbd and an SMB2 client.
    [ -x /usr/sbin/smbd ] || need+=(samba)
    [ -d /usr/lib/python3/dist-packages/impacket ] || need+=(python3-impacket)
    command -v lintian >/dev/null || need+=(lintian)
    # The emulator test: a real DOS node under dosbox, assembled by nasm.
    command -v dosbox >/dev/null || need+=(dosbox)
    command -v nasm >/dev/null || need+=(nasm)
    # The library's API reference and its examples' pkg-config build.
    command -v doxygen >/dev/null || need+=(doxygen)
    command -v pkg-config >/dev/null || need+=(pkg-config)
    # The Python module (Debian's interpreter) and its tests.
    [ -f /usr/lib/cmake/pybind11/pybind11Config.cmake ] || need+=(pybind11-dev)
    ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
    /usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
    # The stub's check: mypy --strict on the Python examples and a typed script.
    /usr/bin/python3 -c 'import mypy' 2>/dev/null || need+=(python3-mypy)
  fi
  if [ "${1:-build}" = test ] || [ "${1:-build}" = fuzz ]; then
    command -v clang++ >/dev/null || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  fi
  install_missing "${need[@]}"
}

# The mingw-w64 cross compiler (POSIX threads variant), Wine to run its
# programs, and GoogleTest's sources to build it for Windows, for
# scripts/test-windows.
ensure_windows_packages() {
  local need=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
  command -v wine >/dev/null || need+=(wine)
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || need+=(wine64)
  [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
  install_missing "${need[@]}"
}

# Installs the packages named, if any; as root only.
install_missing() {
  [ $# -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: $* (run as root, or install them)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "$@"
}
