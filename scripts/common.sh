# Shared by the scripts: package installation and the builds. Sourced, not run.

DREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# libhivex-dev: the hive store; libhivex-bin and libwin-hivex-perl (hivexget,
# hivexregedit): the tests' hive fixtures and checks; ntfs-3g (mkntfs and the
# FUSE driver): the offline tests over a real NTFS volume, where FUSE works.
NATIVE_PACKAGES=(g++ cmake ninja-build pkg-config libyara-dev libyaml-cpp-dev libgtest-dev
  libhivex-dev libhivex-bin libwin-hivex-perl ntfs-3g)
# ansible, ansible-lint, openssh-server: the fleet test (playbooks run
# against namespace hosts, each with its own sshd); zip: the Windows kit.
FLEET_PACKAGES=(ansible ansible-lint openssh-server openssh-client zip)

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

# A wine prefix of the build's own, with a wineserver kept up for the test
# run and detached from our output so that no pipe waits on it. A wine that
# runs 32-bit programs gets build/wine with its 32-bit half (syswow64), so that
# drel.exe runs under WoW64 as on 64-bit Windows; a 64-bit-only wine gets
# build/wine64, kept apart, since a prefix it makes has no 32-bit half.
start_wine() {
  local prefix=${1:-$DREL_ROOT/build/wine}
  export WINEPREFIX=$prefix
  export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ "$prefix" = "$DREL_ROOT/build/wine" ] && [ -e "$prefix" ] &&
    [ ! -d "$prefix/drive_c/windows/syswow64" ]; then
    log "recreating the wine prefix build/wine, which a 64-bit-only wine made"
    wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$prefix"
  fi
  if [ ! -f "$prefix/system.reg" ]; then
    log "creating the wine prefix ${prefix#"$DREL_ROOT"/}"
    wineboot --init </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # The first program of a new wineserver session starts wine's background
  # services (services.exe, winedevice.exe, plugplay, svchost, rpcss), which
  # keep that program's stdout and stderr open: started here, with both on
  # /dev/null, so that no test's pipe is held by them.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# Whether the wine on PATH runs a 32-bit program: a program of our own built
# for i686, run in the current prefix. Any wine that can (a distribution's, a
# WoW64 build, a 32-bit loader under an emulator) is used as it is.
wine_runs_32bit() {
  local exe="$DREL_ROOT/build/wine32-check.exe"
  if [ ! -f "$exe" ]; then
    local cc=i686-w64-mingw32-gcc-posix
    command -v $cc >/dev/null || cc=i686-w64-mingw32-gcc
    printf 'int main(void) { return 32; }\n' |
      $cc -x c -static -o "$exe.new" - 2>/dev/null || return 1
    mv "$exe.new" "$exe"
  fi
  [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] || return 1
  local status=0
  wine "$exe" </dev/null >/dev/null 2>&1 || status=$?
  [ $status -eq 32 ]
}

# Puts wine and wineboot commands first on PATH that go straight to the 64-bit
# loader, for the tests and the prefix on a machine where wine runs no 32-bit
# program (Debian's wine starts its 32-bit loader first).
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
