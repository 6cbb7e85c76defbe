// Unit tests for the progress line: its words and numbers, and how often it
// comes for each kind of console.
#include "config/config.h"
#include "scan/progress.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Progress, LineSaysWhatTheScanGotThrough) {
  EXPECT_EQ(
      Narrow(ProgressLine(ProgressPhase::Files, 1234, 3 << 20, 2 << 20, 0, 0, 2,
                          1, 3725.9, 2.0, TEXT("C:\\Users/bob"))),
      "[*]Progress: 1234 files, 3.0 MiB, 1.0 MiB/s, 2 detections, 1 skips, "
      "1:02:05 elapsed, in C:\\Users/bob");
  EXPECT_EQ(Narrow(ProgressLine(ProgressPhase::Processes, 0, 0, 0, 45, 3, 0, 0,
                                10.0, 10.0, TEXT("a.exe (1234)"))),
            "[*]Progress: 45 processes, 3 skipped, 0 detections, 0 skips, "
            "0:00:10 elapsed, at a.exe (1234)");
  // Before anything is timed, and before the walk names a folder.
  EXPECT_EQ(Narrow(ProgressLine(ProgressPhase::Files, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                WString())),
            "[*]Progress: 0 files, 0 B, 0 B/s, 0 detections, 0 skips, "
            "0:00:00 elapsed");
  // A name cannot end the line or move the cursor.
  EXPECT_EQ(Narrow(ProgressLine(ProgressPhase::Files, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                TEXT("a\nb\x1b[2K"))),
            "[*]Progress: 0 files, 0 B, 0 B/s, 0 detections, 0 skips, "
            "0:00:00 elapsed, in a\\x0Ab\\x1B[2K");
}

TEST(Progress, ReadableBytesAndDurations) {
  EXPECT_EQ(ReadableBytes(0), "0 B");
  EXPECT_EQ(ReadableBytes(1023), "1023 B");
  EXPECT_EQ(ReadableBytes(1024), "1.0 KiB");
  EXPECT_EQ(ReadableBytes(52428800), "50.0 MiB");
  EXPECT_EQ(ReadableBytes(12.2 * (1ull << 30)), "12.2 GiB");
  EXPECT_EQ(ReadableBytes(5.0 * (1ull << 50)), "5120.0 TiB");
  EXPECT_EQ(ReadableDuration(0), "0:00:00");
  EXPECT_EQ(ReadableDuration(59), "0:00:59");
  EXPECT_EQ(ReadableDuration(3600 + 61), "1:01:01");
  EXPECT_EQ(ReadableDuration(100 * 3600), "100:00:00");
}

// A terminal is looked at; a capture (a pipe, a file, a batch run) stays
// short; ProgressInterval decides whatever the console, 0 for none.
TEST(Progress, IntervalForEachKindOfConsole) {
  EXPECT_EQ(ProgressSeconds(true, false, ProgressIntervalUnset), 5u);
  EXPECT_EQ(ProgressSeconds(false, false, ProgressIntervalUnset), 10u);
  EXPECT_EQ(ProgressSeconds(true, true, ProgressIntervalUnset), 10u);
  EXPECT_EQ(ProgressSeconds(true, false, 0), 0u);
  EXPECT_EQ(ProgressSeconds(false, true, 60), 60u);
}

} // namespace
