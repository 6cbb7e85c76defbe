// The progress line of a scan: while the file scan or the process scan runs,
// a thread of its own prints now and then what the run has got through, so
// that a long run can be told from one that hangs.
#pragma once

#include "platform/platform.h"

enum class ProgressPhase { Processes, Files };

// Starts the progress line for a scan; nothing when ProgressInterval is 0.
// The first line comes one interval after the start: a short scan prints
// none. The interval is ProgressInterval, or without it 5 seconds on a
// terminal and 10 on anything else (a pipe, a file, a batch run), so that a
// captured console stays short.
void StartProgress(ProgressPhase phase);
// Stops it; no line is printed after this returns.
void StopProgress();

// What the scan is at, for the line: the folder being walked. Any thread may
// set it.
void SetProgressPlace(const WString &place);
// An object whose scan begins and ends on a worker (a process): while any
// is being scanned, the line names the one that began first, the one that
// holds the scan up. Returns the mark for its end.
unsigned long BeginProgressItem(const WString &name);
void EndProgressItem(unsigned long mark);

// The seconds between two lines for a console of this kind (terminal or not)
// and a ProgressInterval setting; 0 for none.
unsigned ProgressSeconds(bool terminal, bool batch, unsigned configured);

// One progress line as it is printed (without its line end), from the
// counts and the seconds since the run and the phase began.
WString ProgressLine(ProgressPhase phase, unsigned long long files,
                     unsigned long long bytes, unsigned long long phaseBytes,
                     unsigned long long processes,
                     unsigned long long processesSkipped,
                     unsigned long long detections, unsigned long long skips,
                     double runSeconds, double phaseSeconds,
                     const WString &place);

// A count of bytes for a person: "512 B", "3.4 KiB", "1.2 GiB".
std::string ReadableBytes(double bytes);
// A span of whole seconds as H:MM:SS.
std::string ReadableDuration(unsigned long long seconds);
