#include "scan/run_time.h"

#include "console/console.h"
#include "record/record.h"

#include <atomic>
#include <chrono>

static std::chrono::steady_clock::time_point Deadline;
static bool HasBudget = false;
static std::atomic<bool> WasUp{false};

void StartRunTime(unsigned seconds) {
  HasBudget = seconds > 0;
  WasUp = false;
  Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

bool RunTimeIsUp(const WString &next) {
  if (WasUp)
    return true;
  if (!HasBudget || std::chrono::steady_clock::now() < Deadline)
    return false;
  if (WasUp.exchange(true))
    return true;
  ConsolePrintW(TEXT("[!]MaxRunTime passed, nothing more is scanned; stopped "
                     "before:%s\n"),
                next.c_str());
  RecordNotScanned("time", next, "MaxRunTime passed");
  return true;
}

bool RunTimePassed() {
  return WasUp || (HasBudget && std::chrono::steady_clock::now() >= Deadline);
}

bool RunTimeWasUp() { return WasUp; }
