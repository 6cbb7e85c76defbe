// The services that Windows needs to start or to run. Deleting the key of
// one of them leaves a machine that does not boot, or boots without RPC,
// the event log or logons; a rule broad enough to match their image files
// (a public rule set over Windows' own DLLs) must not be able to do that.
#include "scan/protected_service.h"

#include "scan/service_key.h"

// Windows' core services and the drivers it cannot start without, as named
// under Services. The list is kept short and its reasons are in README.md:
// RPC and COM (nothing else starts without them), the service and device
// managers' helpers, logon and security, the event log, the scheduler and
// WMI, the base filtering engine, and the storage, file system, bus and
// network drivers of the boot path.
static const char *const CoreServices[] = {
    // RPC, COM and the broker services every other service starts through.
    "RpcSs", "RpcEptMapper", "DcomLaunch", "BrokerInfrastructure",
    "SystemEventsBroker", "CoreMessagingRegistrar",
    // Devices and power.
    "PlugPlay", "Power",
    // Logon, sessions and the security accounts.
    "LSM", "SamSs", "ProfSvc", "gpsvc", "Netlogon", "KeyIso",
    // What the system records and runs by itself.
    "EventLog", "Schedule", "Winmgmt",
    // The firewall's engine: without it the network stack refuses traffic.
    "BFE", "MpsSvc",
    // Boot-path drivers: buses, storage, volumes, file systems, the crypto
    // the kernel needs, and the network stack.
    "ACPI", "pci", "msisadrv", "disk", "partmgr", "volmgr", "volmgrx",
    "volsnap", "mountmgr", "MountMgr", "storahci", "stornvme", "iaStorV",
    "atapi", "NTFS", "FltMgr", "Wdf01000", "ksecdd", "CNG", "fvevol", "Tcpip",
    "NDIS", "AFD", "nsiproxy", "NSI"};

bool IsCoreServiceName(const WString &name) {
  for (const char *listed : CoreServices) {
    if (SameIgnoringAsciiCase(name, listed))
      return true;
  }
  return false;
}

// A REG_DWORD value of the key, only when it is one of four bytes exactly:
// any other type or size says nothing about how Windows treats the service.
static bool ReadDword(HKEY key, const WCHAR *name, DWORD *value) {
  DWORD type = REG_NONE, data = 0, size = sizeof data;
  if (RegQueryValueExW(key, name, nullptr, &type,
                       reinterpret_cast<LPBYTE>(&data),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data)
    return false;
  *value = data;
  return true;
}

const char *ProtectionReason(const WString &serviceKeyPath) {
  const WString name = SplitKeyPath(serviceKeyPath).name;
  if (IsCoreServiceName(name))
    return "one of Windows' core services";
  HeldKey key;
  if (!key.Open(HKEY_LOCAL_MACHINE, serviceKeyPath, KEY_READ))
    return nullptr;
  DWORD start = 0, errorControl = 0;
  if (ReadDword(key.key, TEXT("Start"), &start) && start <= 1)
    return start == 0 ? "a driver loaded at boot (Start 0)"
                      : "a driver loaded by the system at start (Start 1)";
  if (ReadDword(key.key, TEXT("ErrorControl"), &errorControl) &&
      (errorControl == 2 || errorControl == 3))
    return errorControl == 2
               ? "its failure to start is severe for Windows (ErrorControl 2)"
               : "its failure to start is critical for Windows (ErrorControl "
                 "3)";
  return nullptr;
}
