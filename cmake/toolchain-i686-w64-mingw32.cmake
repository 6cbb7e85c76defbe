# CMake toolchain: cross-compile for 32-bit Windows with Debian's mingw-w64
# compilers (posix thread model).
#
#   prefix=$(scripts/build-windows-deps i686 | tail -n1)
#   cmake -S . -B build/windows-i686 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#     -DDREL_DEPS_PREFIX="$prefix"

set(CMAKE_SYSTEM_PROCESSOR x86)
set(DREL_MINGW_HOST i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
