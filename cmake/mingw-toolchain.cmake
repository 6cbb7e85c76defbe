# The shared part of the two mingw-w64 toolchain files, which set
# DREL_MINGW_HOST and CMAKE_SYSTEM_PROCESSOR and then include this file.
#
# Headers, libraries, CMake packages and pkg-config files are looked up only
# in the mingw-w64 sysroot and in DREL_DEPS_PREFIX, never on the build host.
# Everything is linked statically, so a program built with this file imports
# Windows system DLLs only (no libwinpthread, libgcc or libstdc++ DLLs).

set(CMAKE_SYSTEM_NAME Windows)
set(DREL_MINGW_SYSROOT /usr/${DREL_MINGW_HOST})

set(CMAKE_C_COMPILER   ${DREL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DREL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER  ${DREL_MINGW_HOST}-windres)

set(DREL_DEPS_PREFIX "" CACHE PATH
  "Prefix with drel's third-party libraries for this target (scripts/build-windows-deps)")
# try_compile() projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DREL_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${DREL_MINGW_SYSROOT})
set(_drel_pkg_config_libdir ${DREL_MINGW_SYSROOT}/lib/pkgconfig)
if(DREL_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${DREL_DEPS_PREFIX}")
  list(FIND CMAKE_PREFIX_PATH "${DREL_DEPS_PREFIX}" _drel_index)
  if(_drel_index EQUAL -1)
    list(APPEND CMAKE_PREFIX_PATH "${DREL_DEPS_PREFIX}")
  endif()
  set(_drel_pkg_config_libdir
    "${DREL_DEPS_PREFIX}/lib/pkgconfig:${DREL_DEPS_PREFIX}/share/pkgconfig:${_drel_pkg_config_libdir}")
endif()
# Any other prefix in CMAKE_PREFIX_PATH holds target libraries as well.
# (No IN_LIST here: projects with an old cmake_minimum_required read this file.)
foreach(_drel_prefix IN LISTS CMAKE_PREFIX_PATH)
  list(FIND CMAKE_FIND_ROOT_PATH "${_drel_prefix}" _drel_index)
  if(_drel_index EQUAL -1)
    list(APPEND CMAKE_FIND_ROOT_PATH "${_drel_prefix}")
  endif()
endforeach()
unset(_drel_prefix)
unset(_drel_index)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindPkgConfig) must not see the build host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${_drel_pkg_config_libdir}")
set(ENV{PKG_CONFIG_PATH} "")
unset(_drel_pkg_config_libdir)

set(_drel_static "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${_drel_static}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_drel_static}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_drel_static}")
unset(_drel_static)
