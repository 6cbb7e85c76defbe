// The progress line of the file scan and the process scan, printed by a
// thread of its own.
#include "scan/progress.h"

#include "app/arguments.h"
#include "console/console.h"
#include "config/config.h"
#include "record/record.h"

#include <chrono>
#include <list>
#include <utility>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

// The run's clock starts with the process.
const Clock::time_point RunStart = Clock::now();

// How often the thread looks whether a line is due: a line that must wait
// for the end of a console line comes at most this much later.
const std::chrono::milliseconds Tick(250);

std::mutex Lock;
std::condition_variable Wake;
bool Stopping = false;
std::thread Printer;
WString Place;
// Objects being scanned, the one that began first in front.
std::list<std::pair<unsigned long, WString>> Items;
unsigned long LastMark = 0;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The phase's start and bytes before it are taken by the scan's thread, as
// the scan begins: the printer's thread may start later.
void RunPrinter(ProgressPhase phase, unsigned interval,
                Clock::time_point phaseStart, unsigned long long bytesBefore) {
  Clock::time_point due = phaseStart + std::chrono::seconds(interval);
  std::unique_lock<std::mutex> hold(Lock);
  for (;;) {
    Wake.wait_for(hold, Tick, [] { return Stopping; });
    if (Stopping)
      return;
    if (Clock::now() < due)
      continue;
    WString place = Items.empty() ? Place : Items.front().second;
    hold.unlock();
    unsigned long long bytes = RunCounts.bytes;
    WString line = ProgressLine(
        phase, RunCounts.files, bytes, bytes - bytesBefore, RunCounts.processes,
        RunCounts.processesSkipped, RunCounts.detections, RunCounts.skips,
        SecondsSince(RunStart), SecondsSince(phaseStart), place);
    // In the middle of a line of the scan's own, the line waits for its end.
    bool printed = ConsolePrintStatusLine(line);
    hold.lock();
    if (printed)
      due = Clock::now() + std::chrono::seconds(interval);
  }
}

} // namespace

unsigned ProgressSeconds(bool terminal, bool batch, unsigned configured) {
  if (configured != ProgressIntervalUnset)
    return configured;
  return terminal && !batch ? 5 : 10;
}

std::string ReadableBytes(double bytes) {
  static const char *const Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof Units / sizeof Units[0]) {
    bytes /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  else
    std::snprintf(text, sizeof text, "%.1f %s", bytes, Units[unit]);
  return text;
}

std::string ReadableDuration(unsigned long long seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return text;
}

WString ProgressLine(ProgressPhase phase, unsigned long long files,
                     unsigned long long bytes, unsigned long long phaseBytes,
                     unsigned long long processes,
                     unsigned long long processesSkipped,
                     unsigned long long detections, unsigned long long skips,
                     double runSeconds, double phaseSeconds,
                     const WString &place) {
  std::string text = "[*]Progress: ";
  if (phase == ProgressPhase::Files) {
    double rate =
        phaseSeconds > 0 ? static_cast<double>(phaseBytes) / phaseSeconds : 0;
    text += std::to_string(files) + " files, " +
            ReadableBytes(static_cast<double>(bytes)) + ", " +
            ReadableBytes(rate) + "/s";
  } else {
    text += std::to_string(processes) + " processes, " +
            std::to_string(processesSkipped) + " skipped";
  }
  text += ", " + std::to_string(detections) + " detections, " +
          std::to_string(skips) + " skips, " +
          ReadableDuration(static_cast<unsigned long long>(runSeconds)) +
          " elapsed";
  WString line = AsciiToWide(text);
  if (!place.empty())
    line += (phase == ProgressPhase::Files ? TEXT(", in ") : TEXT(", at ")) +
            ConsoleVisible(place);
  return line;
}

void StartProgress(ProgressPhase phase) {
  StopProgress();
  unsigned interval =
      ProgressSeconds(ConsoleIsTerminal(), Options.batch, ProgressInterval);
  if (interval == 0)
    return;
  std::lock_guard<std::mutex> hold(Lock);
  Stopping = false;
  Place.clear();
  Items.clear();
  Printer = std::thread(RunPrinter, phase, interval, Clock::now(),
                        static_cast<unsigned long long>(RunCounts.bytes));
}

void StopProgress() {
  {
    std::lock_guard<std::mutex> hold(Lock);
    Stopping = true;
  }
  Wake.notify_all();
  if (Printer.joinable())
    Printer.join();
}

void SetProgressPlace(const WString &place) {
  std::lock_guard<std::mutex> hold(Lock);
  Place = place;
}

unsigned long BeginProgressItem(const WString &name) {
  std::lock_guard<std::mutex> hold(Lock);
  Items.emplace_back(++LastMark, name);
  return LastMark;
}

void EndProgressItem(unsigned long mark) {
  std::lock_guard<std::mutex> hold(Lock);
  for (auto item = Items.begin(); item != Items.end(); ++item) {
    if (item->first == mark) {
      Items.erase(item);
      return;
    }
  }
}
