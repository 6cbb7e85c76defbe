# libyara and yaml-cpp (and on POSIX libhivex) for the build at hand: Debian's packages on POSIX, the
# static libraries of scripts/build-windows-deps when cross-compiling.
find_package(PkgConfig REQUIRED)
if(WIN32)
  pkg_check_modules(DREL_DEPS REQUIRED IMPORTED_TARGET yara yaml-cpp)
  add_library(drel_deps INTERFACE)
  target_include_directories(drel_deps INTERFACE ${DREL_DEPS_STATIC_INCLUDE_DIRS})
  target_link_directories(drel_deps INTERFACE ${DREL_DEPS_STATIC_LIBRARY_DIRS})
  target_link_libraries(drel_deps INTERFACE ${DREL_DEPS_STATIC_LIBRARIES})
  target_link_options(drel_deps INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(drel_deps INTERFACE YAML_CPP_STATIC_DEFINE)
else()
  # libhivex: the registry hive as the POSIX build's registry store.
  pkg_check_modules(DREL_DEPS REQUIRED IMPORTED_TARGET yara yaml-cpp hivex)
  add_library(drel_deps INTERFACE)
  target_link_libraries(drel_deps INTERFACE PkgConfig::DREL_DEPS)
endif()
add_library(drel::deps ALIAS drel_deps)
