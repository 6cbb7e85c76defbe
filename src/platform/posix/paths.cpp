// Paths: a Win32 path as the file system takes it, a listed name as Win32
// shows it, and stat of a Win32 path.
#include "internal.h"
#include "offline.h"

#include <cerrno>
#include <sys/stat.h>

std::string NativePath(const char *path) {
  std::string native(path);
  if (native.compare(0, 4, "\\\\?\\") == 0)
    native.erase(0, 4);
  for (char &c : native) {
    if (c == '\\')
      c = '/';
  }
  return OfflinePath(native);
}

// Both separators become "/", and U+F05C, which a listing shows for a "\"
// inside a name, becomes that "\" again.
std::string NativePath(LPCWSTR path) {
  std::u16string units(path);
  if (units.compare(0, 4, u"\\\\?\\") == 0)
    units.erase(0, 4);
  for (char16_t &unit : units) {
    if (unit == u'\\')
      unit = u'/';
    else if (unit == BackslashInName)
      unit = u'\\';
  }
  return OfflinePath(Utf16ToUtf8(units.data(), units.size()));
}

// One to one: a U+F05C that the name itself holds is listed as its three
// UTF-8 bytes, each carried as the lone surrogate of a stray byte. Those
// three bytes together are always valid UTF-8, so no other name lists so,
// and NativePath turns them back into the same bytes; a name "a\b" and its
// twin "a<U+F05C>b" are two names, each reached as itself.
std::u16string ListedName(const char *name, size_t length) {
  std::u16string wide = Utf8ToUtf16(name, length);
  std::u16string listed;
  listed.reserve(wide.size());
  for (char16_t unit : wide) {
    if (unit == u'\\')
      listed.push_back(BackslashInName);
    else if (unit == BackslashInName)
      listed.append({char16_t(0xDCEF), char16_t(0xDC81), char16_t(0xDC9C)});
    else
      listed.push_back(unit);
  }
  return listed;
}

bool StatWin32Path(LPCWSTR path, std::string *native, struct stat *info,
                   bool followLinks) {
  *native = NativePath(path);
  int result =
      followLinks ? stat(native->c_str(), info) : lstat(native->c_str(), info);
  if (result == 0)
    return true;
  if (errno == ENOENT)
    return FailWith(MissingPathError(*native), false);
  return FailWithErrno(false);
}
