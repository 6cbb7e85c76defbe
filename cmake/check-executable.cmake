# Checks a Windows executable as it will be copied to a suspect machine: it
# imports DLLs of Windows only, and carries the manifest that asks for
# elevation and nothing else.
#   cmake -DOBJDUMP=... -DEXE=... -P check-executable.cmake
set(system_dlls advapi32.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll
    ntdll.dll psapi.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll
    bcrypt.dll ole32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${EXE}")
endif()
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  list(FIND system_dlls "${dll}" known)
  if(known EQUAL -1)
    message(FATAL_ERROR "${EXE} imports ${dll}, which Windows does not ship")
  endif()
  message(STATUS "imports ${dll}")
endforeach()

file(STRINGS ${EXE} manifest REGEX "requestedExecutionLevel")
if(NOT manifest MATCHES "level=\"requireAdministrator\" uiAccess=\"false\"")
  message(FATAL_ERROR "${EXE} carries no manifest asking for elevation")
endif()
file(STRINGS ${EXE} codepage REGEX "activeCodePage")
if(codepage)
  message(FATAL_ERROR "${EXE}'s manifest sets the code page")
endif()
message(STATUS "manifest: ${manifest}")
