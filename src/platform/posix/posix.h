// The part of Win32 that drel uses, supplied on POSIX: one header per area.
//
// Types and constants carry their Win32 names and values. Handles are small
// objects of this layer; every failing call sets the thread's last error to the
// code Windows would give in the same situation. Each area header says which
// of its calls are trivial stubs, which are simple adaptors over a POSIX call,
// and which are implementations of what POSIX lacks.
#pragma once

#include "types.h"     // base types, TEXT, INVALID_HANDLE_VALUE
#include "errors.h"    // error codes, GetLastError, FormatMessageW
#include "codepage.h"  // MultiByteToWideChar, WideCharToMultiByte
#include "console.h"   // standard handles, console window stubs
#include "system.h"    // token and privileges, WoW64, Sleep
#include "registry.h"  // the Reg* calls over a store file
#include "files.h"     // file handles, directories, copies, identity
#include "processes.h" // snapshot, process handles, termination
