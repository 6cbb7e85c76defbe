// The YAML report, built up in memory during the run and written at its end.
//
// Building blocks: an entry is a map with one key and its value; a section is
// a map with one key whose value is a sequence of entries. An entry lands in
// the open section, or forms a document of its own when none is open.
#pragma once

#include "platform/platform.h"

#include <string>
#include <yaml-cpp/yaml.h>

extern YAML::Emitter ReportEmitter;

// A UTF-16 text of the program in the OEM code page, as the report holds it.
std::string ToReportText(const WCHAR *text);

void ReportTextEntry(const char *key, const WCHAR *text);
void ReportNarrowEntry(const char *key, const std::string &value);
void ReportIntegerEntry(const char *key, unsigned long value);
void ReportBeginSection(const char *name);
void ReportEndSection();
// Ends the open section's sequence of entries but leaves its map open, for a
// section that the run driver's closing event ends.
void ReportEndSectionEntries();

// Document 1: the configuration in use and which rule files loaded.
void ReportLoadedConfig();
// The run driver's closing event, sent once after the last scan.
void CloseReport();
