# CMake toolchain: cross-compile for 32-bit Windows with Debian's mingw-w64
# compilers (posix thread model).
#
#   prefix=$(scripts/build-windows-deps i686 | tail -n1)
#   cmake -S . -B build/windows-i686 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#     -DDREL_DEPS_PREFIX="$prefix"
#
# Headers, libraries, CMake packages and pkg-config files are looked up only
# in the mingw-w64 sysroot and in DREL_DEPS_PREFIX, never on the build host.
# Everything is linked statically, so a program built with this file imports
# Windows system DLLs only (no libwinpthread, libgcc or libstdc++ DLLs).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(DREL_MINGW_HOST i686-w64-mingw32)
set(DREL_MINGW_SYSROOT /usr/${DREL_MINGW_HOST})

set(CMAKE_C_COMPILER   ${DREL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DREL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER  ${DREL_MINGW_HOST}-windres)
