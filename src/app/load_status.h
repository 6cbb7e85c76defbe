// Which rule files loaded. Set only by the run driver, right after each load;
// read by the scans that depend on more than one rule set and by the report.
#pragma once

struct LoadStatus {
  bool File = false;
  bool Process = false;
  bool Reg = false;
};

extern LoadStatus YARALoadStatus;
