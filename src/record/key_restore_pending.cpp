// The POSIX build's registry store cannot create keys or set values yet, so
// a key backup cannot be imported into it; the backup itself is complete and
// "reg import" on Windows reads it.
#include "record/key_backup.h"

#include "app/console.h"

DWORD ImportKeyBackup(const WString &file) {
  ConsolePrintW(TEXT("[!]Not restored, this build cannot import key backups "
                     "into its registry store yet:%s\n"),
                file.c_str());
  return ERROR_NOT_SUPPORTED;
}
