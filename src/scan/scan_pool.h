// Scanning ahead on worker threads, with the output of one thread: each
// worker has a libyara scanner of its own over one rule set; the run's
// thread hands in jobs in the order its walk meets them and takes each one
// back in that same order, to print, record and act on what was found.
#pragma once

#include "config/config.h"

#include <functional>
#include <yara.h>

// Jobs done that still hold something until their turn (an open handle,
// collected matches), per worker: what the window bounds. With heavy rules
// nearly every file matches, and a file that takes long to scan holds up the
// replay of all those after it: the other workers go on with these
// meanwhile, as many as they scan in that time. Each holds a handle and a
// list of rules, a few hundred bytes.
const unsigned JobsPerWorker = 32;
// The most jobs that hold something, whatever the workers: each holds an
// open handle, and the walk's folders need theirs too (on POSIX, the
// descriptors of the process, 1024 by default).
const unsigned MostHoldingJobs = 384;

// The window for so many workers, and as many again for the folders of the
// jobs out: JobsPerWorker each, at most MostHoldingJobs and at most a
// quarter of the handles the process may open, but never fewer than 8 per
// worker (and 8).
size_t HoldingJobsLimit(unsigned workers);

// Jobs handed in and not yet taken back, per worker, however little they
// hold: a file that takes long to scan holds up the replay of those after
// it, and the workers go on with these meanwhile. Each costs a few hundred
// bytes; this many keep a worker busy for seconds with heavy rules.
const unsigned QueuedJobsPerWorker = 512;

struct ScanPool;

// Done on a worker (or, with one thread, on the run's thread), with that
// worker's scanner. Touches nothing the run's thread uses: no console, no
// report, no MatchFlag. Returns whether the job still holds something until
// its replay (an open handle, collected matches).
typedef std::function<bool(YR_SCANNER *scanner)> ScanWork;
// Done on the run's thread, after the replay of every job handed in before.
typedef std::function<void()> ScanReplay;

// Starts threads workers over the rules (at most MaxScanThreads), each
// scanner giving up on an object after ScanTimeout when that is set. With one,
// there is no worker: each job is done and replayed when it is handed in,
// which is the one-thread run itself. Returns nullptr when not even one
// scanner can be made.
ScanPool *StartScanPool(YR_RULES *rules, unsigned threads);
// Hands in a job; work may be empty, for a replay that only prints (and
// holds nothing). While the window is full, the oldest jobs are taken back
// first. Without a pool
// the job is done at once, with no scanner. While the window has room, the
// workers take the jobs of most weight first (a large file's size), those
// of one weight in the order they came; the replays keep that order.
void SubmitScanJob(ScanPool *pool, ScanWork work, ScanReplay replay,
                   unsigned long long weight = 0);
// Takes back the oldest jobs, oldest first, for as long as more is true
// and jobs are out; the workers go on with the others meanwhile.
void TakeBackScanJobsWhile(ScanPool *pool, const std::function<bool()> &more);
// Takes back every job still out, then stops the workers and releases the
// scanners.
void FinishScanPool(ScanPool *pool);
