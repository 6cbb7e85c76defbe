# Checks the house's include rules over the sources, and fails naming every
# file and line that breaks one:
#   - outside src/platform, no #if on the OS and no system header: the
#     subsystems speak Win32 through platform/platform.h, and include only
#     the C++ library's headers and those of libyara and yaml-cpp;
#   - nothing but the entry point and the run driver includes app/run.h;
#   - src/record (the journal) includes nothing of app/, scan/ or action/;
#   - src/action includes nothing of scan/, and of app/ only its leaf
#     headers;
#   - src/platform includes nothing above it (the registry file format of
#     src/regfile, which the export store reads and writes, is its one
#     dependency).
#   cmake -DSOURCE_DIR=... -P check-includes.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -P check-includes.cmake")
endif()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp
  ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.cpp
  ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/bench/*.cpp
  ${SOURCE_DIR}/fuzz/*.h ${SOURCE_DIR}/fuzz/*.cpp)
list(SORT sources)

# The C++ library's headers have no extension; libyara's and yaml-cpp's are
# the only others a subsystem may include.
set(allowed_angle "^([a-z_]+|yara\\.h|yara/.*|yaml-cpp/.*)$")
set(os_macros "_WIN32|_WIN64|WIN32|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|__linux__|__unix__|__APPLE__|__FreeBSD__|_POSIX_VERSION")
# What the action module may take of the program: its leaf headers.
set(app_leaves "app/output.h|app/load_status.h")

set(faults "")
foreach(file IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*(include|if|ifdef|ifndef|elif)")
  string(REGEX MATCH "^src/([a-z_]+)/" folder_match "${file}")
  set(folder "${CMAKE_MATCH_1}")
  foreach(line IN LISTS lines)
    set(quoted "")
    set(angle "")
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(quoted "${CMAKE_MATCH_1}")
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(angle "${CMAKE_MATCH_1}")
    endif()

    if(file MATCHES "^src/" AND NOT folder STREQUAL "platform")
      if(line MATCHES "#[ \t]*(if|ifdef|ifndef|elif).*(${os_macros})")
        list(APPEND faults "${file}: an #if on the OS outside src/platform: ${line}")
      endif()
      if(angle AND NOT angle MATCHES "${allowed_angle}")
        list(APPEND faults "${file}: a system header outside src/platform: <${angle}>")
      endif()
    endif()

    if(quoted STREQUAL "app/run.h" AND NOT file MATCHES "^src/app/(main|run)\\.cpp$")
      list(APPEND faults "${file}: includes app/run.h, which is the entry point's and the run driver's alone")
    endif()

    if(folder STREQUAL "record" AND quoted MATCHES "^(app|scan|action)/")
      list(APPEND faults "${file}: the journal includes ${quoted}, above it")
    endif()

    if(folder STREQUAL "action")
      if(quoted MATCHES "^scan/" OR
         (quoted MATCHES "^app/" AND NOT quoted MATCHES "^(${app_leaves})$"))
        list(APPEND faults "${file}: an action includes ${quoted}, above it")
      endif()
    endif()

    if(folder STREQUAL "platform" AND quoted)
      get_filename_component(dir ${file} DIRECTORY)
      get_filename_component(target ${SOURCE_DIR}/${dir}/${quoted} ABSOLUTE)
      file(RELATIVE_PATH target ${SOURCE_DIR} ${target})
      if(NOT EXISTS ${SOURCE_DIR}/${target})
        set(target "src/${quoted}")
      endif()
      if(NOT target MATCHES "^src/(platform|regfile)/")
        list(APPEND faults "${file}: the platform layer includes ${quoted}, above it")
      endif()
    endif()
  endforeach()
endforeach()

list(LENGTH sources count)
if(faults)
  list(LENGTH faults broken)
  foreach(fault IN LISTS faults)
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "${broken} include rule faults in ${count} files")
endif()
message(STATUS "include rules hold in ${count} files")
