// The registry file format that "reg export" writes and "reg import" reads,
// on both builds: a key tree in memory, a parser and a writer. No OS calls.
//
// Read: UTF-16LE with a byte-order mark, UTF-8 with or without one;
// "Windows Registry Editor Version 5.00" or "REGEDIT4" (whose hex(2) and
// hex(7) bytes are ANSI text, taken as UTF-8); CRLF or LF; "#" and ";"
// comment lines; [key] and [-key]; "name"="text" with the escapes \\ \" \n
// \r \0 (any other backslash is dropped, as Wine's import does), raw line
// breaks inside the quotes; @= for the default value; dword:, hex: and
// hex(N): with lists continued over lines that end in "\"; "name"=-. The
// result is what importing the file into an empty registry gives.
//
// Written: what "reg export" writes (the form above with UTF-16LE, CRLF and
// the 5.00 header by default), so that importing it gives back every value's
// exact type and bytes.
#pragma once

#include "platform/platform.h"

#include <memory>
#include <string>
#include <vector>

// The predefined roots, indexed by the low bits of their HKEY values
// (HKEY_CLASSES_ROOT = 0 ... HKEY_CURRENT_CONFIG = 5; 4 has no file name).
enum { RegRootCount = 6 };
extern const WCHAR *const RegRootNames[RegRootCount];

struct RegValue {
  WString name; // empty for the key's default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data; // exactly as stored
};

struct RegKey {
  WString name;   // spelling of the first line that named the key
  WString folded; // FoldRegName(name): how names compare and order
  RegKey *parent = nullptr;
  std::vector<std::shared_ptr<RegKey>> subkeys; // ordered by folded name
  std::vector<RegValue> values;                 // in stored order
};

// Upper-cases a key or value name as the registry compares names (ASCII,
// Latin-1, Latin Extended-A, Greek, Cyrillic and full-width letters).
WString FoldRegName(const WString &name);

// The subkey whose folded name is given, or null.
std::shared_ptr<RegKey> FindRegSubkey(const RegKey &parent,
                                      const WString &folded);

// Inserts a new subkey in folded order and returns it; the parent must not
// hold one of that name yet.
std::shared_ptr<RegKey> AddRegSubkey(RegKey &parent, const WString &name);

// The key's path from its root ("HKEY_LOCAL_MACHINE\SYSTEM\..."), spelled as
// stored, or folded.
WString RegKeyPath(const RegKey &key, bool folded);

enum class RegTextEncoding { Utf16, Utf8, Utf8Bom };

struct RegTextFormat {
  RegTextEncoding encoding = RegTextEncoding::Utf16;
  bool regedit4 = false;
  bool crlf = true;
};

// The lines from one [key] line up to the next key line (comments just
// before that one belong to it), as byte offsets into the text.
struct RegTextSection {
  size_t begin = 0;
  size_t headerEnd = 0; // where the lines after the [key] line begin
  size_t end = 0;
  WString path;         // "HKEY_LOCAL_MACHINE\SYSTEM\...", spelled as written
  WString foldedPath;   // the same, folded
  bool removes = false; // a [-key] line
};

struct RegText {
  std::shared_ptr<RegKey> roots[RegRootCount]; // null for index 4
  RegTextFormat format;
  std::vector<RegTextSection> sections; // in file order
};

struct RegTextError {
  size_t line = 0; // 1-based
  std::string what;
};

// Parses a file's bytes. On failure returns false with the line at fault;
// *text is then left as it was. Memory stays within a small multiple of the
// file; std::bad_alloc passes to the caller.
bool ParseRegText(const std::string &bytes, RegText *text, RegTextError *error);

// A key to write, with its full path ("HKEY_LOCAL_MACHINE\SYSTEM\...\Name").
struct RegTextSubtree {
  const RegKey *key;
  WString path;
};

// The file text of the keys: the header, then each key's line, its values
// and, depth first, every key below it, each key followed by a blank line.
// Text values are written as "text" only when their bytes read back the same
// (a REG_SZ with one terminator at its end, no other NUL and no control
// character); everything else in hex form. What is written parses back to
// exactly the keys given; where it could not, nothing is written and the
// result is false with the reason: a name with a line break, or in a UTF-8
// file one without a UTF-8 form that reads back the same; a key name longer
// than 255 characters, a value name longer than 16383, a key more than 512
// levels deep; two subkeys or two values of one name (as the registry
// compares names); in a REGEDIT4 file a hex(2) or hex(7) value whose UTF-16
// has no such form, or an odd byte count. A text that would pass limit
// UTF-16 units fails with the reason RegTextTooLarge.
extern const char *const RegTextTooLarge;
bool WriteRegText(const std::vector<RegTextSubtree> &keys,
                  const RegTextFormat &format, std::string *bytes,
                  std::string *error, size_t limit = static_cast<size_t>(-1));

// A text line ("[HKEY_...]" and its line end) in a format's encoding.
std::string EncodeRegTextLine(const WString &line, const RegTextFormat &format);
