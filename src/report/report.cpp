// The report's building blocks, its first document and its closing event.
#include "report/report.h"

#include "app/load_status.h"
#include "config/config.h"

#include <vector>

// Asks for the size first (with -1 the size counts the terminator), then converts into a buffer of
// that size; a failed size query gives an empty string instead of a zero-length buffer.
std::string ToReportText(const WCHAR *text) {
  int size =
      WideCharToMultiByte(CP_OEMCP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::vector<char> buffer(static_cast<size_t>(size));
  WideCharToMultiByte(CP_OEMCP, 0, text, -1, buffer.data(), size, nullptr,
                      nullptr);
  return std::string(buffer.data());
}

// Opens a one-key map and leaves the emitter at the value, so each caller must write exactly one
// value (or open a sequence) before the map is closed.
static void BeginEntry(const char *key) {
  ReportEmitter.SetLocalValue(YAML::BeginMap);
  ReportEmitter.SetLocalValue(YAML::Key);
  ReportEmitter.Write(std::string(key));
  ReportEmitter.SetLocalValue(YAML::Value);
}

static void EndEntry() { ReportEmitter.SetLocalValue(YAML::EndMap); }

void ReportTextEntry(const char *key, const WCHAR *text) {
  BeginEntry(key);
  ReportEmitter.Write(ToReportText(text));
  EndEntry();
}

void ReportNarrowEntry(const char *key, const std::string &value) {
  BeginEntry(key);
  ReportEmitter.Write(value);
  EndEntry();
}

void ReportIntegerEntry(const char *key, unsigned long value) {
  BeginEntry(key);
  ReportEmitter << value;
  EndEntry();
}

static void ReportBoolEntry(const char *key, bool value) {
  BeginEntry(key);
  // The flag applies to the next write only, so the bool is written as true or false.
  ReportEmitter.SetLocalValue(YAML::TrueFalseBool);
  ReportEmitter.Write(value);
  EndEntry();
}

// The map stays open under its key: ReportEndSection closes the sequence and then the map, while
// ReportEndSectionEntries closes only the sequence.
void ReportBeginSection(const char *name) {
  BeginEntry(name);
  ReportEmitter.SetLocalValue(YAML::BeginSeq);
}

void ReportEndSection() {
  ReportEndSectionEntries();
  ReportEmitter.SetLocalValue(YAML::EndMap);
}

void ReportEndSectionEntries() { ReportEmitter.SetLocalValue(YAML::EndSeq); }

static void ReportListEntry(const char *key, const ConfigList &list) {
  ReportBeginSection(key);
  for (const WString &entry : list)
    ReportEmitter.Write(ToReportText(entry.c_str()));
  ReportEndSection();
}

// Builds one map with two keys, each holding a sequence of one-key entries; every Begin must meet
// its End in this order, or the emitter's nesting goes wrong.
void ReportLoadedConfig() {
  ReportEmitter.SetLocalValue(YAML::BeginMap);
  ReportEmitter.SetLocalValue(YAML::Key);
  ReportEmitter.Write(std::string("LoadedConfig"));
  ReportEmitter.SetLocalValue(YAML::Value);
  ReportEmitter.SetLocalValue(YAML::BeginSeq);
  ReportListEntry("ScanPath", ScanPaths);
  ReportListEntry("SpecialFiles", SpecialFiles);
  ReportBoolEntry("isDeleteFile", isDeleteFile);
  ReportBoolEntry("isTerminateProcess", isTerminateProcess);
  ReportEmitter.SetLocalValue(YAML::EndSeq);

  ReportEmitter.SetLocalValue(YAML::Key);
  ReportEmitter.Write(std::string("YARALoadStatus"));
  ReportEmitter.SetLocalValue(YAML::Value);
  ReportEmitter.SetLocalValue(YAML::BeginSeq);
  ReportBoolEntry("Process", YARALoadStatus.Process);
  ReportBoolEntry("File", YARALoadStatus.File);
  ReportBoolEntry("Reg", YARALoadStatus.Reg);
  ReportEmitter.SetLocalValue(YAML::EndSeq);
  ReportEmitter.SetLocalValue(YAML::EndMap);
}

// Emits a single EndMap: this closes the section map that ReportEndSectionEntries left open.
void CloseReport() { ReportEmitter.SetLocalValue(YAML::EndMap); }
