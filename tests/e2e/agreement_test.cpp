// The two builds ship different libyara versions (Debian's shared library on
// POSIX, a static one built from Debian's newer source for Windows). A rule
// must decide alike on both: this case runs a table of rules over real files
// of this machine (Debian's shared libraries, Wine's PE DLLs) and small blobs
// made for the edges, with the build under test and with Debian's yara, and
// compares the rules that match each file.
#include "harness.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct RuleCase {
  const char *name;
  const char *body; // between the braces of "rule NAME { ... }"
};

// Only what both libyara versions have and read alike.
const std::vector<RuleCase> Rules = {
    // Text strings and their modifiers.
    {"s_ascii", R"(strings: $a = "GLIBC_2." condition: $a)"},
    {"s_wide", R"(strings: $a = "Wine" wide condition: $a)"},
    {"s_ascii_wide", R"(strings: $a = "drel probe" ascii wide condition: $a)"},
    {"s_nocase", R"(strings: $a = "KERNEL32.DLL" nocase condition: $a)"},
    {"s_wide_nocase", R"(strings: $a = "wine" wide nocase condition: $a)"},
    {"s_fullword", R"(strings: $a = "free" fullword condition: $a)"},
    {"s_fullword_wide", R"(strings: $a = "drel" fullword wide condition: $a)"},
    {"s_fullword_ascii_wide_nocase",
     R"(strings: $a = "Probe" fullword ascii wide nocase condition: $a)"},
    {"s_xor", R"(strings: $a = "drel xor probe" xor condition: $a)"},
    {"s_xor_range",
     R"(strings: $a = "drel xor probe" xor(0x01-0x10) condition: $a)"},
    {"s_xor_wide", R"(strings: $a = "drel xor probe" xor wide condition: $a)"},
    {"s_xor_ascii_wide",
     R"(strings: $a = "drel xor probe" xor ascii wide condition: $a)"},
    {"s_xor_fullword", R"(strings: $a = "xorword" xor fullword condition: $a)"},
    {"s_base64", R"(strings: $a = "drel base64 probe" base64 condition: $a)"},
    {"s_base64wide",
     R"(strings: $a = "drel base64 probe" base64wide condition: $a)"},
    {"s_base64_both",
     R"(strings: $a = "drel base64 probe" base64 base64wide condition: $a)"},
    {"s_base64_alphabet",
     R"(strings: $a = "drel base64 probe" base64("!@#$%^&*(){}[].,|ABCDEFGHIJ\x09LMNOPQRSTUVWXYZabcdefghijklmnopqrstu") condition: $a)"},
    {"s_private",
     R"(strings: $a = "drel private" private $b = "probe" condition: $a and $b)"},
    {"s_count", R"(strings: $a = "GLIBC_" condition: #a > 10)"},
    {"s_count_wide", R"(strings: $a = "dll" wide nocase condition: #a >= 3)"},
    {"s_at", R"(strings: $a = { 7F 45 4C 46 } condition: $a at 0)"},
    {"s_in_range",
     R"(strings: $a = "PE\x00\x00" condition: $a in (0x40..0x200))"},
    {"s_first_offset", R"(strings: $a = ".text" condition: @a[1] < 0x400)"},
    {"s_match_length",
     R"(strings: $a = /GLIBC_2\.[0-9]+/ condition: !a[1] > 8)"},
    {"s_for_all_matches",
     R"(strings: $a = "lib" condition: #a > 0 and for all i in (1..#a) : (@a[i] < filesize - 4))"},
    {"s_two_of",
     R"(strings: $a1 = "malloc" $a2 = "calloc" $a3 = "realloc" condition: 2 of ($a*))"},
    {"s_all_of",
     R"(strings: $a = "GetProcAddress" $b = "GetModuleHandle" condition: all of them)"},
    // Hex strings.
    {"h_jump", R"(strings: $a = { 4D 5A [2-120] 50 45 00 00 } condition: $a)"},
    {"h_jump_unbounded",
     R"(strings: $a = { 7F 45 4C 46 [-] 47 4C 49 42 43 5F 32 2E 33 } condition: $a)"},
    {"h_alternatives",
     R"(strings: $a = { 64 72 65 6C ( 2D | 5F | 20 ) ( 68 65 78 | 48 45 58 ) } condition: $a)"},
    {"h_nibbles", R"(strings: $a = { 48 8? 4? 24 ?8 } condition: #a > 2)"},
    {"h_wildcards", R"(strings: $a = { C3 ?? 0F 1F ?? 00 } condition: $a)"},
    {"h_jump_alternatives",
     R"(strings: $a = { E8 [4] ( 48 | 4C ) 89 [1-3] 24 } condition: $a)"},
    // Regular expressions.
    {"r_anchor_start", R"(strings: $a = /^\x7fELF/ condition: $a)"},
    {"r_anchor_end", R"(strings: $a = /probe end$/ condition: $a)"},
    {"r_class",
     R"(strings: $a = /lib[a-z0-9_]{3,8}\.so\.[0-9]/ condition: $a)"},
    {"r_negated_class", R"(strings: $a = /drel=[^ \n]{4}/ condition: $a)"},
    {"r_shorthand_classes",
     R"(strings: $a = /drel\s+\d{3}\s+\w+/ condition: $a)"},
    {"r_group_repeat", R"(strings: $a = /(ab){2,3}c/ condition: $a)"},
    {"r_lazy", R"(strings: $a = /drel<.+?>/ condition: !a[1] == 10)"},
    {"r_star_plus", R"(strings: $a = /qx+y*z/ condition: $a)"},
    {"r_word_boundary", R"(strings: $a = /\bdrel\b/ condition: $a)"},
    {"r_not_word_boundary", R"(strings: $a = /\Bdrel\B/ condition: $a)"},
    {"r_nocase", R"(strings: $a = /GETPROC[a-z]+/ nocase condition: $a)"},
    {"r_dot_all", R"(strings: $a = /drel.line/s condition: $a)"},
    {"r_wide", R"(strings: $a = /W.n.[a-z]/ wide condition: $a)"},
    {"r_ascii_wide", R"(strings: $a = /wine_[a-z]+/ ascii wide condition: $a)"},
    {"r_fullword", R"(strings: $a = /[0-9a-f]{8}/ fullword condition: $a)"},
    {"r_fullword_wide",
     R"(strings: $a = /[0-9a-f]{4}/ fullword wide condition: $a)"},
    {"r_fullword_wide_atom_inside",
     R"(strings: $a = /[a-z]x[0-9]{3}/ fullword wide condition: $a)"},
    {"r_fullword_ascii_wide",
     R"(strings: $a = /[0-9a-fA-F]{32}/ fullword ascii wide condition: $a)"},
    {"r_alternation",
     R"(strings: $a = /(\.text|\.data|\.rdata)\x00/ condition: #a >= 2)"},
    // Conditions without modules; p_elf and p_mz are private rules.
    {"c_private_rules", R"(condition: p_elf or p_mz)"},
    {"c_uint_big_endian", R"(condition: uint32be(0) == 0x7F454C46)"},
    {"c_bit_operations",
     R"(condition: (uint8(4) | 0x10) == 0x12 and (filesize & 1) == 0)"},
    {"c_filesize", R"(condition: filesize > 100KB and filesize < 2MB)"},
    {"c_empty", R"(condition: filesize == 0)"},
    // Modules.
    {"m_pe_dll",
     R"(condition: pe.is_pe and pe.is_dll() and pe.number_of_sections > 4)"},
    {"m_pe_machine", R"(condition: pe.machine == pe.MACHINE_AMD64)"},
    {"m_pe_32bit_console",
     R"(condition: pe.is_32bit() and pe.subsystem == pe.SUBSYSTEM_WINDOWS_CUI)"},
    {"m_pe_imports",
     R"(condition: pe.imports("kernel32.dll", "GetProcAddress"))"},
    {"m_pe_imports_dll", R"(condition: pe.imports("ntdll.dll"))"},
    {"m_pe_exports", R"(condition: pe.number_of_exports > 20)"},
    {"m_pe_sections",
     R"(condition: for any i in (0..pe.number_of_sections - 1) : (pe.sections[i].name == ".rsrc"))"},
    {"m_pe_entry_point",
     R"(condition: pe.entry_point > 0 and pe.entry_point < filesize \ 2)"},
    {"m_pe_characteristics",
     R"(condition: pe.characteristics & pe.DLL and not (pe.characteristics & pe.RELOCS_STRIPPED))"},
    {"m_pe_imphash",
     R"(condition: pe.number_of_imports > 5 and pe.imphash() != "")"},
    {"m_pe_unsigned",
     R"(condition: pe.is_pe and pe.number_of_signatures == 0)"},
    {"m_pe_version_info",
     R"(condition: pe.version_info["ProductName"] == "Wine")"},
    {"m_pe_resources", R"(condition: pe.number_of_resources > 2)"},
    {"m_pe_timestamp", R"(condition: pe.timestamp > 0)"},
    {"m_pe_rva_to_offset",
     R"(condition: pe.rva_to_offset(pe.entry_point) > 0x400)"},
    {"m_elf_type", R"(condition: elf.type == elf.ET_DYN)"},
    {"m_elf_machine", R"(condition: elf.machine == elf.EM_386)"},
    {"m_elf_sections",
     R"(condition: for any i in (0..elf.number_of_sections - 1) : (elf.sections[i].name == ".gnu_debuglink"))"},
    {"m_elf_segments", R"(condition: elf.number_of_segments > 8)"},
    {"m_elf_dynsym",
     R"(condition: for any i in (0..elf.dynsym_entries - 1) : (elf.dynsym[i].name == "malloc"))"},
    {"m_elf_dynamic",
     R"(condition: for any i in (0..elf.dynamic_section_entries - 1) : (elf.dynamic[i].type == elf.DT_SONAME))"},
    {"m_math_entropy", R"(condition: math.entropy(0, filesize) > 6.0)"},
    {"m_math_mean", R"(condition: math.mean(0, filesize) < 60.0)"},
    {"m_math_deviation",
     R"(condition: math.deviation(0, filesize, math.MEAN_BYTES) > 70.0)"},
    // libyara 4.2 closes the circle of byte pairs with the last byte twice,
    // 4.5 with the last and the first: on a few bytes that moves the value.
    {"m_math_serial_correlation",
     R"(condition: filesize >= 4096 and math.serial_correlation(0, filesize) > 0.3)"},
    {"m_math_monte_carlo_pi",
     R"(condition: math.monte_carlo_pi(0, filesize) < 0.2)"},
    {"m_math_in_range",
     R"(condition: math.in_range(math.entropy(0, 1024), 2.0, 5.0))"},
    {"m_hash_md5", R"(condition: hash.md5(0, 4) == hash.md5("\x7fELF"))"},
    {"m_hash_sha1", R"(condition: hash.sha1(0, 2) == hash.sha1("MZ"))"},
    {"m_hash_sha256",
     R"(condition: hash.sha256(0, 16) == hash.sha256("drel hash probe!"))"},
    {"m_hash_crc32",
     R"(condition: hash.crc32(0, 4) == hash.crc32("MZ\x90\x00"))"},
    {"m_hash_checksum32",
     R"(condition: hash.checksum32(0, 4) == 0x7F + 0x45 + 0x4C + 0x46)"},
    {"m_dotnet",
     R"(condition: dotnet.number_of_streams == 2 and dotnet.version == "v4.0.30319")"},
    {"m_dotnet_guids", R"(condition: dotnet.number_of_guids == 1)"},
    {"m_dotnet_undefined",
     R"(condition: pe.is_pe and not defined dotnet.version)"},
    {"m_time", R"(condition: time.now() > 1600000000 and uint8(0) == 0x7F)"},
};

std::string RuleFile() {
  std::string text =
      "import \"pe\"\nimport \"elf\"\nimport \"math\"\n"
      "import \"hash\"\nimport \"dotnet\"\nimport \"time\"\n"
      "private rule p_elf { condition: uint32(0) == 0x464C457F }\n"
      "private rule p_mz { condition: uint16(0) == 0x5A4D }\n";
  for (const RuleCase &rule : Rules)
    text += std::string("rule ") + rule.name + " { " + rule.body + " }\n";
  return text;
}

std::string Wide(const std::string &text) {
  std::string wide;
  for (char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

std::string Xor(std::string text, unsigned char key) {
  for (char &c : text)
    c = static_cast<char>(static_cast<unsigned char>(c) ^ key);
  return text;
}

std::string
Base64(const std::string &text,
       const char *alphabet =
           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size())
      group |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size())
      group |= static_cast<unsigned char>(text[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < text.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < text.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// Bytes that look random, the same on every run.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x2545F491;
  for (char &c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string ReadPrefix(const std::string &path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Writes a little-endian value of `size` bytes at `offset`.
void Put(std::string *bytes, size_t offset, uint32_t value, size_t size) {
  for (size_t i = 0; i < size; i++)
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

// The least that reads as a .NET assembly: a 32-bit PE with one section that
// holds the CLI header and metadata with a "#GUID" and a "#US" stream.
std::string DotNetBlob() {
  std::string pe(0x400, '\0');
  pe.replace(0, 2, "MZ");
  Put(&pe, 0x3c, 0x40, 4); // e_lfanew
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  Put(&pe, 0x44, 0x14c, 2);         // i386
  Put(&pe, 0x46, 1, 2);             // one section
  Put(&pe, 0x54, 0xe0, 2);          // size of the optional header
  Put(&pe, 0x56, 0x2102, 2);        // executable, 32-bit, DLL
  Put(&pe, 0x58, 0x10b, 2);         // PE32
  Put(&pe, 0x58 + 28, 0x400000, 4); // image base
  Put(&pe, 0x58 + 32, 0x1000, 4);   // section alignment
  Put(&pe, 0x58 + 36, 0x200, 4);    // file alignment
  Put(&pe, 0x58 + 56, 0x2000, 4);   // size of image
  Put(&pe, 0x58 + 60, 0x200, 4);    // size of headers
  Put(&pe, 0x58 + 68, 3, 2);        // console subsystem
  Put(&pe, 0x58 + 92, 16, 4);       // data directories
  Put(&pe, 0x128, 0x1000, 4);       // CLI header directory: RVA, size
  Put(&pe, 0x12c, 72, 4);
  pe.replace(0x138, 5, ".text");
  Put(&pe, 0x140, 0x1000, 4); // virtual size, address, raw size, raw offset
  Put(&pe, 0x144, 0x1000, 4);
  Put(&pe, 0x148, 0x200, 4);
  Put(&pe, 0x14c, 0x200, 4);
  Put(&pe, 0x15c, 0x60000020, 4);
  const size_t cli = 0x200, meta = 0x248;
  Put(&pe, cli, 72, 4);
  Put(&pe, cli + 4, 2, 2);
  Put(&pe, cli + 6, 5, 2);
  Put(&pe, cli + 8, 0x1048, 4); // metadata: RVA, size
  Put(&pe, cli + 12, 0x100, 4);
  Put(&pe, cli + 16, 1, 4); // IL only
  pe.replace(meta, 4, "BSJB");
  Put(&pe, meta + 4, 1, 2);
  Put(&pe, meta + 6, 1, 2);
  Put(&pe, meta + 12, 12, 4);
  pe.replace(meta + 16, 10, "v4.0.30319");
  Put(&pe, meta + 30, 2, 2); // streams
  Put(&pe, meta + 32, 0x40, 4);
  Put(&pe, meta + 36, 16, 4);
  pe.replace(meta + 40, 5, "#GUID");
  Put(&pe, meta + 48, 0x50, 4);
  Put(&pe, meta + 52, 4, 4);
  pe.replace(meta + 56, 3, "#US");
  pe.replace(meta + 0x40, 16, "drel-dotnet-guid");
  return pe;
}

// Blobs at the edges of the table's rules, each named for what it holds.
std::vector<std::pair<std::string, std::string>> Blobs() {
  const std::string nul(1, '\0');
  return {
      // A fullword wide match is delimited by wide characters that are not
      // letters or digits, on both sides.
      {"fullword-wide-run", Wide("01234")},
      {"fullword-wide-run-space-after", Wide("01234 ")},
      {"fullword-wide-delimited", Wide(" 1234 ")},
      {"fullword-wide-at-start", Wide("1234-")},
      {"fullword-wide-word-before", Wide("a1234")},
      {"fullword-wide-narrow-word-before", "a" + Wide("1234")},
      {"fullword-wide-atom-inside", Wide("-ax123-")},
      {"fullword-wide-atom-inside-word-before", Wide("7ax123-")},
      {"fullword-wide-text", Wide("say drel now")},
      {"fullword-wide-text-inside", Wide("sadrelnow")},
      {"fullword-ascii-wide-hex-word-before",
       Wide("z0123456789abcdef0123456789ABCDEF")},
      {"fullword-ascii-wide-hex-delimited",
       Wide(" 0123456789abcdef0123456789ABCDEF ") +
           " 0123456789abcdef0123456789ABCDEFg"},
      {"fullword-ascii", "to free(p)"},
      {"fullword-ascii-inside", "freedom and carefree"},
      {"fullword-nocase-probe", "a PROBE. " + Wide("xprobe")},
      {"fullword-nocase-probe-inside", "aprobe " + Wide("probes")},
      {"wide-nocase", Wide("WiNe") + "x"},
      {"wide-regexp", Wide("Wine is not an emulator")},
      {"ascii-wide", "drel probe " + Wide("drel probe")},
      {"xor-0x05", Xor("drel xor probe", 0x05)},
      {"xor-0x40", Xor("drel xor probe", 0x40)},
      {"xor-0xff-wide", Xor(Wide("drel xor probe"), 0xff)},
      {"xor-fullword", Xor(" xorword ", 0x01)},
      {"xor-fullword-inside", "axorwordb"},
      {"base64-offset-0", Base64("drel base64 probe")},
      {"base64-offset-1", Base64("xdrel base64 probe")},
      {"base64-offset-2", Base64("xxdrel base64 probe")},
      {"base64wide", Wide(Base64("xdrel base64 probe"))},
      {"base64-alphabet",
       Base64("drel base64 probe",
              "!@#$%^&*(){}[].,|"
              "ABCDEFGHIJ\tLMNOPQRSTUVWXYZabcdefghijklmnopqrstu")},
      {"private-strings", "drel private probe"},
      {"hex-alternatives", "drel-hex drel_HEX drel hax"},
      {"hex-jump", "MZ" + std::string(60, 'x') + "PE" + nul + nul},
      {"hex-jump-too-far", "MZ" + std::string(130, 'x') + "PE" + nul + nul},
      {"regexp-end", "the probe end"},
      {"regexp-end-inside", "the probe end."},
      {"regexp-classes", "drel=ab-d drel= abc drel  123  word"},
      {"regexp-repeats", "ababc abc qxxz qz qxyyz"},
      {"regexp-lazy", "drel<1234>>"},
      {"regexp-word-boundary", "(drel)"},
      {"regexp-inside-word", "adrelb"},
      {"regexp-dot-all", "drel\nline"},
      {"regexp-dot", "drel.line"},
      {"regexp-alternation", ".text" + nul + ".rdata" + nul},
      {"hash-probe", "drel hash probe!" + Noise(16)},
      {"noise", Noise(65536)},
      {"zeros", std::string(4096, '\0')},
      {"empty", ""},
      {"one-byte", "M"},
      {"dotnet", DotNetBlob()},
  };
}

bool IsRegularFile(const std::string &path, off_t *size) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  *size = info.st_size;
  return true;
}

// Up to `count` files of one folder, spread over its sorted listing, whose
// names carry `part`, whose size is modest and which start with `magic`.
std::vector<std::string> Pick(const std::string &folder, const char *part,
                              const std::string &magic, size_t count) {
  std::vector<std::string> names;
  if (DIR *listing = opendir(folder.c_str())) {
    while (struct dirent *entry = readdir(listing))
      if (std::strstr(entry->d_name, part) != nullptr)
        names.push_back(entry->d_name);
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> fit;
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    off_t size = 0;
    if (IsRegularFile(path, &size) && size >= 8192 && size <= 1536 * 1024 &&
        ReadPrefix(path, magic.size()) == magic)
      fit.push_back(path);
  }
  std::vector<std::string> picked;
  for (size_t i = 0; i < count && i < fit.size(); i++)
    picked.push_back(fit[i * fit.size() / std::min(count, fit.size())]);
  return picked;
}

// Runs Debian's yara over a folder; the matching rules by file name.
std::map<std::string, std::set<std::string>> RunYara(const std::string &rules,
                                                     const std::string &folder,
                                                     std::string *error) {
  std::string output = folder + ".yara-output";
  pid_t child = fork();
  if (child == 0) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    execl(DREL_YARA, DREL_YARA, "-w", "-r", rules.c_str(), folder.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::map<std::string, std::set<std::string>> matches;
  std::ifstream in(output);
  std::string line, text;
  while (std::getline(in, line)) {
    text += line + "\n";
    size_t space = line.find(' ');
    size_t slash = line.rfind('/');
    if (space == std::string::npos || slash == std::string::npos ||
        line.compare(space + 1, folder.size() + 1, folder + "/") != 0) {
      *error = "unexpected line from yara: " + line;
      continue;
    }
    matches[line.substr(slash + 1)].insert(line.substr(0, space));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    *error = "yara failed (status " + std::to_string(status) + "): " + text;
  return matches;
}

// The report's detections: the matching rules by file name.
std::map<std::string, std::set<std::string>>
ReportedMatches(const std::string &report, std::string *error) {
  std::map<std::string, std::set<std::string>> matches;
  size_t start = report.find("---\nScanedMalwareFile:\n");
  if (start == std::string::npos) {
    *error = "no ScanedMalwareFile section";
    return matches;
  }
  std::istringstream lines(report.substr(start + 23));
  std::string line;
  std::set<std::string> rules;
  const std::string rule = "  - Rule: ", location = "  - MalwareFileLocation: ";
  while (std::getline(lines, line)) {
    if (line.compare(0, rule.size(), rule) == 0) {
      rules.insert(line.substr(rule.size()));
    } else if (line.compare(0, location.size(), location) == 0) {
      size_t separator = line.find_last_of("/\\");
      matches[line.substr(separator + 1)] = rules;
      rules.clear();
    } else if (line != "  []") {
      *error = "unexpected report line: " + line;
    }
  }
  return matches;
}

std::string Listed(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none)" : text;
}

class AgreementTest : public DrelTest {};

} // namespace

TEST_F(AgreementTest, EveryFileMatchesTheRulesThatDebiansYaraMatches) {
  if (std::strlen(DREL_YARA) == 0)
    FAIL() << "Debian's yara was not found when this build was configured "
              "(package yara)";
  const std::string files = root + "/files";
  ASSERT_EQ(mkdir(files.c_str(), 0755), 0);

  struct Source {
    const char *folder, *part, *kind;
    std::string magic;
    size_t count;
  };
  const std::vector<Source> sources = {
      {"/usr/lib/x86_64-linux-gnu", ".so", "elf64",
       "\x7f"
       "ELF\x02",
       8},
      {"/usr/lib/i386-linux-gnu", ".so", "elf32",
       "\x7f"
       "ELF\x01",
       4},
      {"/usr/lib/aarch64-linux-gnu", ".so", "elf64",
       "\x7f"
       "ELF\x02",
       8},
      {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", ".dll", "pe64", "MZ",
       7},
      {"/usr/lib/i386-linux-gnu/wine/i386-windows", ".dll", "pe32", "MZ", 7},
  };
  std::map<std::string, std::string> contents;
  size_t elf = 0, pe = 0;
  std::string somePe, someElf;
  for (const Source &source : sources) {
    std::vector<std::string> picked =
        Pick(source.folder, source.part, source.magic, source.count);
    for (const std::string &path : picked) {
      std::string name =
          std::string(source.kind) + "-" + path.substr(path.rfind('/') + 1);
      contents[name] = ReadPrefix(path, 2 * 1024 * 1024);
      (source.magic == "MZ" ? somePe : someElf) = path;
      (source.magic == "MZ" ? pe : elf)++;
    }
  }
  ASSERT_GT(elf, 0u) << "no shared library of Debian's found to scan";
  if (pe == 0)
    std::printf("no PE DLL of Wine's installed: only ELF files and blobs are "
                "scanned\n");
  for (const auto &blob : Blobs())
    contents["blob-" + blob.first] = blob.second;
  // Cut files: headers that end early.
  if (!somePe.empty()) {
    contents["cut-pe-512"] = ReadPrefix(somePe, 512);
    contents["cut-pe-4096"] = ReadPrefix(somePe, 4096);
  }
  contents["cut-elf-64"] = ReadPrefix(someElf, 64);
  contents["cut-elf-4096"] = ReadPrefix(someElf, 4096);
  for (const auto &file : contents) {
    std::ofstream out(files + "/" + file.first, std::ios::binary);
    out << file.second;
    ASSERT_TRUE(out.good()) << file.first;
  }

  const std::string rules = RuleFile();
  WriteFile("rules/file.yar", rules);
  std::string scanPath = files;
  if (IsWine()) {
    scanPath = "Z:" + files;
    std::replace(scanPath.begin(), scanPath.end(), '/', '\\');
  }
  WriteConfig(ConfigText("[]", "['" + scanPath + "']", false, false));
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(result.exitCode, 0) << result.console;
  ASSERT_EQ(result.console.find("File rules load failed"), std::string::npos)
      << result.console;
  std::string error;
  auto drel = ReportedMatches(result.report, &error);
  ASSERT_EQ(error, "") << result.report;

  auto yara = RunYara(dir + "/rules/file.yar", files, &error);
  ASSERT_EQ(error, "");

  for (const auto &file : contents) {
    const std::set<std::string> &want = yara[file.first];
    const std::set<std::string> &got = drel[file.first];
    std::set<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::inserter(extra, extra.begin()));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::inserter(missing, missing.begin()));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << file.first << ": matched only by this build: " << Listed(extra)
        << "; only by Debian's yara: " << Listed(missing);
  }

  // A rule that matches no file tests nothing here.
  if (pe > 0) {
    for (const RuleCase &rule : Rules) {
      size_t matched = 0;
      for (const auto &file : yara)
        matched += file.second.count(rule.name);
      EXPECT_GT(matched, 0u) << rule.name << " matches no file";
    }
  }
}
