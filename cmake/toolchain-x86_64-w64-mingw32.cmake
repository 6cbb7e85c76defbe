# CMake toolchain: cross-compile for 64-bit Windows with Debian's mingw-w64
# compilers (posix thread model).
#
#   prefix=$(scripts/build-windows-deps x86_64 | tail -n1)
#   cmake -S . -B build/windows-x86_64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake \
#     -DDREL_DEPS_PREFIX="$prefix"

set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(DREL_MINGW_HOST x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
