// The whole run's time budget (MaxRunTime). Once it has passed, the scans
// start no new item: what is under way, a removal above all, is finished, and
// the run ends incomplete with the place where it stopped in its record.
#pragma once

#include "platform/platform.h"

// Starts the clock; 0 seconds means no budget.
void StartRunTime(unsigned seconds);
// Whether the budget has passed, asked before the next item (next names it).
// The first time it is, the console and the record say so, with next.
bool RunTimeIsUp(const WString &next);
// The same question from a worker, which says nothing: its job is then
// reported as not started, by RunTimeIsUp on the run's thread.
bool RunTimePassed();
// Whether any item was left unstarted because the budget had passed.
bool RunTimeWasUp();
