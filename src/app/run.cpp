// The run sequence: privilege, banner, configuration, rules, the first report
// document, the scans, the report file and the teardown, in that order.
#include "app/run.h"

#include "app/console.h"

#include "config/config.h"
#include "report/report.h"
#include "rules/rules.h"
#include "scan/file_scan.h"
#include "scan/process_scan.h"
#include "scan/service_scan.h"

#include <cstdio>
#include <vector>

static void EnableDebugPrivilege() {
  HANDLE token = nullptr;
  LUID luid;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES,
                        &token)) {
    ConsolePrintA("SetPrivilege Error\n");
    return;
  }
  if (!LookupPrivilegeValueW(nullptr, TEXT("SeDebugPrivilege"), &luid)) {
    ConsolePrintA("SetPrivilege Error\n");
    CloseHandle(token);
    return;
  }
  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges,
                             nullptr, nullptr))
    ConsolePrintA("AdjustTokenPrivilege Error\n");
  CloseHandle(token);
}

static void PrintBanner() {
  ConsolePrintA(" ____    ____    _____   _                   \n");
  ConsolePrintA("|  _ \\  |  _ \\  | ____| | |                  \n");
  ConsolePrintA("| | | | | |_) | |  _|   | |                  \n");
  ConsolePrintA("| |_| | |  _ <  | |___  | |___               \n");
  ConsolePrintA("|____/  |_| \\_\\ |_____| |_____|              \n");
  ConsolePrintW(TEXT("QOV--Kelvo.\n\n"));
}

static void SetUpConsole() {
  SetConsoleTitleW(TEXT("Kelvo"));
  COORD size;
  size.X = 200;
  size.Y = 2000;
  SetConsoleScreenBufferSize(GetStdHandle(STD_OUTPUT_HANDLE), size);
}

// The prompt is flushed before the read: on a pipe (drel | tee run.log) it
// would otherwise wait in the buffer until after the operator answered it.
static void Pause(const char *prompt) {
  ConsolePrintA("%s", prompt);
  fflush(stdout);
  getchar();
}

static void LoadRuleSets() {
  if (LoadRuleSet("./rules/file.yar", FileRules, ReportingMatchCallback) == 0)
    YARALoadStatus.File = true;
  else
    ConsolePrintA("[!]File rules load failed, Skip File scan. \n");
  if (LoadRuleSet("./rules/registry.yar", RegistryRules,
                  ConsoleMatchCallback) == 0)
    YARALoadStatus.Reg = true;
  else
    ConsolePrintA("[!]Registry rules load failed, Skip Registry scan\n");
  if (LoadRuleSet("./rules/process.yar", ProcessRules,
                  ReportingMatchCallback) == 0)
    YARALoadStatus.Process = true;
  else
    ConsolePrintA("[!]Process rules load failed, Skip Process scan\n");
}

// Longest path that Windows opens without the "\\?\" form.
static const size_t ShortPathLimit = 260;

// The working directory followed by "\QOVlog.log". The directory is asked for
// at its full length, so a deep working directory still gets its report; a
// path past the short limit takes the "\\?\" form that lifts it on Windows.
static WString ReportFilePath() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0)
    return WString();
  std::vector<WCHAR> buffer(size + 1);
  DWORD length = GetCurrentDirectoryW(size + 1, buffer.data());
  if (length == 0 || length > size)
    return WString();
  WString path(buffer.data(), length);
  path += TEXT("\\QOVlog.log");
  if (path.size() >= ShortPathLimit && path.compare(0, 2, TEXT("\\\\")) != 0)
    path = TEXT("\\\\?\\") + path;
  return path;
}

// Writes the emitter's whole text to the report file in one piece. Returns 0,
// or the error code of the call that failed.
static DWORD WriteReportFile(const WString &path) {
  if (path.empty())
    return GetLastError() != ERROR_SUCCESS ? GetLastError()
                                           : ERROR_PATH_NOT_FOUND;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(ReportEmitter.size());
  DWORD written = 0;
  if (!WriteFile(file, ReportEmitter.c_str(), size, &written, nullptr))
    error = GetLastError();
  else if (written != size)
    error = ERROR_DISK_FULL;
  else if (!FlushFileBuffers(file))
    error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS)
    error = GetLastError();
  return error;
}

int RunDrel() {
  LPVOID redirection = nullptr;
  // A 32-bit build on 64-bit Windows would otherwise see SysWOW64 wherever a
  // path names System32: the wrong driver images and the wrong folders.
  Wow64DisableWow64FsRedirection(&redirection);

  EnableDebugPrivilege();
  PrintBanner();
  SetUpConsole();
  LoadConfig();

  bool initialized = yr_initialize() == ERROR_SUCCESS;
  if (initialized)
    LoadRuleSets();
  ReportLoadedConfig();
  Pause("Press Enter to continue...\n");

  if (YARALoadStatus.Process)
    ScanProcesses();
  if (YARALoadStatus.Reg) {
    ScanServices(KeyNames);
    ScanServices(DriverImage);
    ScanServices(ServiceImage);
  }
  if (YARALoadStatus.File)
    ScanFiles();

  CloseReport();

  WString reportPath = ReportFilePath();
  DWORD reportError = WriteReportFile(reportPath);
  if (reportError != ERROR_SUCCESS) {
    PrintErrorCode(reportError);
    ConsolePrintW(TEXT("[!]Report file could not be written:%s\n"),
                  reportPath.c_str());
  }

  DestroyRuleSets(YARALoadStatus.File, YARALoadStatus.Reg,
                  YARALoadStatus.Process);
  yr_finalize();

  ConsolePrintA("Finished\n");
  Pause("Press Enter to continue...\n");
  return reportError == ERROR_SUCCESS ? 0 : ExitReportNotWritten;
}
