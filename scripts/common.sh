# Shared by the scripts: package installation and the builds. Sourced, not run.

DREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# libhivex-dev: the hive store; libhivex-bin and libwin-hivex-perl (hivexget,
# hivexregedit): the tests' hive fixtures and checks.
NATIVE_PACKAGES=(g++ cmake ninja-build pkg-config libyara-dev libyaml-cpp-dev libgtest-dev
  libhivex-dev libhivex-bin libwin-hivex-perl)

# The fuzz targets (scripts/fuzz): clang with its libFuzzer and sanitizer
# runtimes.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

log() { printf '==> %s\n' "$*" >&2; }

# Installs the Debian packages of the list that are missing, and only those.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages (${missing[*]}); run as root to install them" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# configure_build DIR [cmake options...]: configures (once) and builds.
configure_build() {
  local dir=$1
  shift
  cmake -S "$DREL_ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log" >&2
    return 1
  }
  cmake --build "$dir" -j"$(nproc)" ${DREL_TARGET:+--target "$DREL_TARGET"}
}

build_native() {
  ensure_packages "${NATIVE_PACKAGES[@]}"
  mkdir -p "$DREL_ROOT/build"
  log "building the POSIX build in build/native"
  configure_build "$DREL_ROOT/build/native" "$@"
}

WINE_PACKAGES=(wine wine32:i386 wine64)

# Installs wine for the Windows tests; returns non-zero when it cannot be had.
ensure_wine() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    [ "$(id -u)" -eq 0 ] || return 1
    dpkg --add-architecture i386
    apt-get update -qq || return 1
  fi
  ensure_packages "${WINE_PACKAGES[@]}" && command -v wine >/dev/null
}

# A wine prefix of the build's own (64-bit, so the 32-bit build runs under
# WoW64 as on 64-bit Windows), with a wineserver kept up for the test run and
# detached from our output so that no pipe waits on it.
start_wine() {
  export WINEPREFIX="$DREL_ROOT/build/wine"
  export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "creating the wine prefix build/wine"
    wineboot --init </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true
}

# Debian's wine starts its 32-bit loader first. A kernel built without 32-bit
# support cannot execute that loader ("Exec format error"); such a machine
# runs only 64-bit Windows programs, through the 64-bit loader.
wine_runs_32bit() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

# Puts wine and wineboot commands first on PATH that go straight to the 64-bit
# loader, for the tests and the prefix on a machine without 32-bit support.
use_wine64_only() {
  local bin="$DREL_ROOT/build/wine64-only"
  mkdir -p "$bin"
  printf '#!/bin/sh\nexport WINELOADER=/usr/lib/wine/wine64\nexec /usr/lib/wine/wine64 "$@"\n' >"$bin/wine"
  printf '#!/bin/sh\nexec "%s/wine" wineboot.exe "$@"\n' "$bin" >"$bin/wineboot"
  chmod +x "$bin/wine" "$bin/wineboot"
  export PATH="$bin:$PATH"
}

stop_wine() { wineserver -k </dev/null >/dev/null 2>&1 || true; }

# build_windows ARCH: the Windows build for i686 (build/windows/drel.exe) or
# x86_64 (build/windows64/drel64.exe); runs its unit tests under wine when
# CMAKE_CROSSCOMPILING_EMULATOR is given in the remaining options.
build_windows() {
  local arch=$1 dir prefix
  shift
  case $arch in
  i686) dir="$DREL_ROOT/build/windows" ;;
  x86_64) dir="$DREL_ROOT/build/windows64" ;;
  *) echo "error: unknown architecture $arch" >&2; return 1 ;;
  esac
  prefix=$("$DREL_ROOT/scripts/build-windows-deps" "$arch" | tail -n 1)
  mkdir -p "$DREL_ROOT/build"
  log "building the Windows build for $arch in ${dir#"$DREL_ROOT"/}"
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" \
    configure_build "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$DREL_ROOT/cmake/toolchain-$arch-w64-mingw32.cmake" \
    -DDREL_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release "$@"
}
