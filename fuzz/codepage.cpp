// Fuzz target: the code pages and path helpers of the POSIX layer. Any bytes
// go to UTF-16 and back unchanged (stray bytes as U+DC80..U+DCFF); UTF-16
// that has a UTF-8 form goes there and back unchanged; a listed file name
// is opened by the same name; the sizing calls agree with the converting
// ones; the 8-bit image path keeps every unit up to U+00FF.
#include "fuzz_util.h"
#include "platform/posix/internal.h"
#include "scan/service_image.h"

#include <vector>

static WString ToWide(const std::string &bytes) {
  int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(),
                                  static_cast<int>(bytes.size()), nullptr, 0);
  FUZZ_CHECK(units >= 0 && (units > 0 || bytes.empty()), "sizing %d", units);
  std::vector<WCHAR> wide(static_cast<size_t>(units) + 1);
  int got =
      MultiByteToWideChar(CP_ACP, 0, bytes.data(),
                          static_cast<int>(bytes.size()), wide.data(), units);
  FUZZ_CHECK(got == units, "sized %d, converted %d", units, got);
  return WString(wide.data(), static_cast<size_t>(got));
}

static std::string ToBytes(const WString &wide, UINT codePage) {
  int count = WideCharToMultiByte(codePage, 0, wide.data(),
                                  static_cast<int>(wide.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string out(static_cast<size_t>(count > 0 ? count : 0), '\0');
  int got = count > 0 ? WideCharToMultiByte(codePage, 0, wide.data(),
                                            static_cast<int>(wide.size()),
                                            &out[0], count, nullptr, nullptr)
                      : 0;
  FUZZ_CHECK(got == count, "sized %d, converted %d", count, got);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  WString wide = ToWide(bytes);
  FUZZ_CHECK(ToBytes(wide, CP_ACP) == bytes, "bytes to UTF-16 and back");
  FUZZ_CHECK(Utf16ToUtf8(wide.data(), wide.size()) == bytes, "the layer's own");
  std::u16string direct = Utf8ToUtf16(bytes.data(), bytes.size());
  FUZZ_CHECK(WString(direct.begin(), direct.end()) == wide, "both conversions");
  ToBytes(wide, CP_OEMCP);

  // UTF-16 from the input's units: when its UTF-8 form reads back the same,
  // the way back gives every unit.
  WString units;
  for (size_t i = 0; i + 1 < size; i += 2)
    units.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
  std::string utf8 = ToBytes(units, CP_UTF8);
  WString back = ToWide(utf8);
  bool strays = false;
  for (WCHAR unit : units)
    strays = strays || (unit >= 0xD800 && unit <= 0xDFFF);
  if (!strays)
    FUZZ_CHECK(back == units, "UTF-16 %s came back as %s", Shown(units).c_str(),
               Shown(back).c_str());

  // A file name as a listing gives it, and the path that opens it: the
  // same bytes ("/" cannot be in a name, NUL ends one). A name that holds
  // U+F05C itself, the stand-in for "\", is mapped where names are opened
  // one to one, and left out here.
  std::string name = bytes.substr(0, bytes.find('\0'));
  if (name.find('/') == std::string::npos && !name.empty() &&
      name.find("\xEF\x81\x9C") == std::string::npos) {
    std::u16string listed = ListedName(name.data(), name.size());
    WString path = TEXT("dir\\") + WString(listed.begin(), listed.end());
    FUZZ_CHECK(NativePath(path.c_str()) == "dir/" + name, "name %s",
               Shown(WString(listed.begin(), listed.end())).c_str());
  }

  // Names fold once and for all.
  WString folded = FoldRegName(units);
  FUZZ_CHECK(FoldRegName(folded) == folded, "folding twice");

  std::string narrow;
  if (ToNarrowPath(units, &narrow)) {
    FUZZ_CHECK(narrow.size() == units.size(), "%zu", narrow.size());
    for (size_t i = 0; i < units.size(); i++)
      FUZZ_CHECK(static_cast<unsigned char>(narrow[i]) == units[i], "unit %zu",
                 i);
  }
  return 0;
}
