// ExcludePaths: the folders and files that the file scan passes by, matched
// on a path's full form by whole-path prefix or by a simple wildcard.
#pragma once

#include "platform/platform.h"

#include <list>
#include <string>

// Takes the configured items in place of any earlier ones. Returns false,
// with *fault saying which item is unusable and why, for an item that is
// empty or relative, or that excludes a whole scan path (the path itself or
// a folder above it); the other items are then not taken either.
// workingDirectory is what relative scan paths are taken from.
bool SetExcludePaths(const std::list<WString> &items,
                     const std::list<WString> &scanPaths,
                     const WString &workingDirectory, std::string *fault);

// Whether any item was taken.
bool HasExcludePaths();

// The form in which a path is matched: a relative path taken from the
// working directory, "." and ".." components taken out by the text alone,
// every separator "\", and letter case folded where the system's names
// ignore it. "../x" from "C:\IR" is "C:\x"; "C:\Users/alice" is
// "C:\Users\alice" (and "C:\USERS\ALICE" on Windows).
WString ExclusionForm(const WString &path, const WString &workingDirectory);

// Whether a path in ExclusionForm is excluded: an item without wildcards
// names it or a folder above it, whole components only ("C:\Temp" excludes
// "C:\Temp" and "C:\Temp\x", not "C:\Temporary"); an item with "*" (any run
// of characters, separators included) or "?" (any one character) matches the
// whole of it ("*\node_modules", "C:\Users\*\AppData\Local\Temp", "*.iso").
bool IsExcludedPath(const WString &form);
