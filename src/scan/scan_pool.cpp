// The pool of scanning workers and the window of jobs in walk order.
#include "scan/scan_pool.h"

#include "config/config.h"
#include "platform/platform.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct PoolJob;
// The jobs no worker has taken yet, in the order they are taken while the
// window has room: the weightiest first, and jobs of one weight in the
// order they were handed in.
typedef std::multimap<unsigned long long, std::shared_ptr<PoolJob>,
                      std::greater<unsigned long long>>
    WaitingJobs;

struct PoolJob {
  ScanWork work;
  ScanReplay replay;
  bool taken = false; // by a worker
  bool done = false;
  bool holds = false;            // done, and holding something until its replay
  WaitingJobs::iterator waiting; // while not taken
};

struct ScanPool {
  std::mutex lock;
  std::condition_variable workReady; // a job waits for a worker, or stop
  std::condition_variable jobDone;   // the job the run's thread waits for
  // Handed in and not yet taken back, oldest first.
  std::deque<std::shared_ptr<PoolJob>> jobs;
  WaitingJobs waiting; // those of jobs no worker has taken
  // How many of the oldest jobs a worker has taken, every one: the oldest
  // not taken comes right after them (or is taken by now, out of turn).
  size_t started = 0;
  size_t idle = 0;    // workers waiting for a job
  size_t holding = 0; // jobs done that hold something until their replay
  // While the run's thread waits: how many of the oldest jobs it waits for.
  // Only the worker that completes them wakes it, so that a job done ahead
  // of its turn costs no switch of threads.
  size_t awaited = 0;
  bool stopping = false;
  size_t window = 1;                  // most jobs holding something
  size_t queueLimit = 1;              // most jobs handed in and not taken back
  std::vector<YR_SCANNER *> scanners; // one per worker, or one for the run
  std::vector<std::thread> workers;
};

// Whether the count oldest jobs are all done. Called with the lock held.
static bool OldestDone(const ScanPool *pool, size_t count) {
  for (size_t i = 0; i < count && i < pool->jobs.size(); i++) {
    if (!pool->jobs[i]->done)
      return false;
  }
  return true;
}

// The oldest job that no worker has taken, or nullptr. Called with the
// lock held.
static PoolJob *OldestWaiting(ScanPool *pool) {
  while (pool->started < pool->jobs.size() && pool->jobs[pool->started]->taken)
    pool->started++;
  return pool->started < pool->jobs.size() ? pool->jobs[pool->started].get()
                                           : nullptr;
}

// The job a worker is to take now, or nullptr. While the window has room,
// the weightiest waiting (a large file first, so that the scan does not end
// with one worker on it and the others idle); at the window, only the
// oldest, and only once every job before it is taken back: it is then what
// the run's thread waits for, and its replay makes room. Called with the
// lock held.
static PoolJob *NextJob(ScanPool *pool) {
  if (pool->waiting.empty())
    return nullptr;
  if (pool->holding < pool->window)
    return pool->waiting.begin()->second.get();
  PoolJob *oldest = OldestWaiting(pool);
  return oldest != nullptr && pool->started == 0 ? oldest : nullptr;
}

// Whether the run's thread, waiting for the count oldest jobs, is to go on
// at once: they are done, or the window is full and the oldest is, so that
// its replay makes room for the workers, who would otherwise wait with it
// for the slowest of the others. Called with the lock held.
static bool MayReplay(const ScanPool *pool, size_t count) {
  return OldestDone(pool, count) ||
         (pool->holding >= pool->window && OldestDone(pool, 1));
}

static void RunWorker(ScanPool *pool, YR_SCANNER *scanner) {
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    // A job is taken only while the window has room for what it may hold,
    // or when it is the one that makes room.
    PoolJob *next = NextJob(pool);
    if (next == nullptr && !pool->stopping) {
      pool->idle++;
      pool->workReady.wait(hold, [pool, &next] {
        next = NextJob(pool);
        return pool->stopping || next != nullptr;
      });
      pool->idle--;
    }
    if (next == nullptr)
      next =
          pool->waiting.empty() ? nullptr : pool->waiting.begin()->second.get();
    if (next == nullptr)
      return; // stopping, and nothing left
    std::shared_ptr<PoolJob> job = next->waiting->second;
    pool->waiting.erase(job->waiting);
    job->taken = true;
    hold.unlock();
    bool holds = job->work ? job->work(scanner) : false;
    hold.lock();
    job->done = true;
    job->holds = holds;
    if (holds)
      pool->holding++;
    if (pool->awaited > 0 && MayReplay(pool, pool->awaited))
      pool->jobDone.notify_one();
  }
}

size_t HoldingJobsLimit(unsigned workers) {
  size_t least = std::max<size_t>(8, size_t(workers) * 8);
  size_t most =
      std::min<size_t>(size_t(workers) * JobsPerWorker, MostHoldingJobs);
  return std::max(least, std::min(most, OpenHandleLimit() / 4));
}

ScanPool *StartScanPool(YR_RULES *rules, unsigned threads) {
  if (threads < 1)
    threads = 1;
  if (threads > MaxScanThreads)
    threads = MaxScanThreads;
  auto *pool = new ScanPool;
  for (unsigned i = 0; i < threads; i++) {
    YR_SCANNER *scanner = nullptr;
    if (yr_scanner_create(rules, &scanner) != ERROR_SUCCESS)
      break; // fewer workers, not none
    // Each scan of a file or process gives up after ScanTimeout.
    if (ScanTimeout > 0)
      yr_scanner_set_timeout(scanner, static_cast<int>(ScanTimeout));
    pool->scanners.push_back(scanner);
  }
  if (pool->scanners.empty()) {
    delete pool;
    return nullptr;
  }
  if (threads == 1 || pool->scanners.size() == 1) {
    // The one-thread run: no worker, no window.
    return pool;
  }
  pool->window = HoldingJobsLimit(static_cast<unsigned>(pool->scanners.size()));
  pool->queueLimit = pool->scanners.size() * QueuedJobsPerWorker;
  for (YR_SCANNER *scanner : pool->scanners)
    pool->workers.emplace_back(RunWorker, pool, scanner);
  return pool;
}

// Takes back at least the count oldest jobs, and after them every one done
// already. The run's thread waits at once for as many of them as the
// workers have started, not job by job; a job not started yet may wait for
// the window to have room, which this makes. Called with the lock held;
// replays without it, so that the workers go on meanwhile.
static void ReplayOldest(ScanPool *pool, std::unique_lock<std::mutex> &hold,
                         size_t count) {
  size_t taken = 0;
  while (!pool->jobs.empty()) {
    if (taken < count) {
      OldestWaiting(pool);
      size_t batch =
          std::min(count - taken, std::max<size_t>(pool->started, 1));
      if (!MayReplay(pool, batch)) {
        pool->awaited = batch;
        pool->jobDone.wait(hold,
                           [pool, batch] { return MayReplay(pool, batch); });
        pool->awaited = 0;
      }
    }
    std::shared_ptr<PoolJob> job = pool->jobs.front();
    if (!job->done)
      break; // only once count are taken back
    pool->jobs.pop_front();
    if (pool->started > 0)
      pool->started--;
    taken++;
    if (job->holds && pool->holding-- == pool->window && pool->idle > 0)
      pool->workReady.notify_all(); // room again for the workers
    else if (pool->holding >= pool->window && pool->idle > 0 &&
             NextJob(pool) != nullptr)
      pool->workReady
          .notify_one(); // the oldest job, for a worker at the window
    hold.unlock();
    job->replay();
    hold.lock();
  }
}

// How many of the oldest jobs must be taken back for both bounds to be met
// with room to spare: half the queue, or half the holding jobs.
static size_t JobsToTakeBack(const ScanPool *pool) {
  if (pool->jobs.size() > pool->queueLimit)
    return pool->jobs.size() - pool->queueLimit / 2;
  // At the window the workers take no more jobs.
  if (pool->holding < pool->window)
    return 0;
  size_t count = 0, held = 0;
  for (const std::shared_ptr<PoolJob> &job : pool->jobs) {
    count++;
    if (job->holds && ++held >= pool->holding - pool->window / 2)
      break;
  }
  return count;
}

void SubmitScanJob(ScanPool *pool, ScanWork work, ScanReplay replay,
                   unsigned long long weight) {
  if (pool == nullptr || pool->workers.empty()) {
    if (work)
      work(pool == nullptr ? nullptr : pool->scanners.front());
    replay();
    return;
  }
  auto job = std::make_shared<PoolJob>();
  job->work = std::move(work);
  job->replay = std::move(replay);
  std::unique_lock<std::mutex> hold(pool->lock);
  pool->jobs.push_back(job);
  job->waiting = pool->waiting.emplace(weight, job);
  if (pool->idle > 0)
    pool->workReady.notify_one();
  // A full window is taken back by half at once, so that the run's thread
  // waits once for many jobs instead of once for each; the workers still
  // have the other half ahead of them meanwhile. Jobs that hold nothing
  // count only towards the longer queue, so that one file that is slow to
  // scan does not leave the other workers idle behind it.
  if (size_t count = JobsToTakeBack(pool))
    ReplayOldest(pool, hold, count);
}

void TakeBackScanJobsWhile(ScanPool *pool, const std::function<bool()> &more) {
  if (pool == nullptr || pool->workers.empty())
    return;
  std::unique_lock<std::mutex> hold(pool->lock);
  while (!pool->jobs.empty()) {
    hold.unlock();
    bool again = more();
    hold.lock();
    if (!again)
      return;
    ReplayOldest(pool, hold, 1);
  }
}

void FinishScanPool(ScanPool *pool) {
  if (pool == nullptr)
    return;
  {
    std::unique_lock<std::mutex> hold(pool->lock);
    ReplayOldest(pool, hold, pool->jobs.size());
    pool->stopping = true;
    pool->workReady.notify_all();
  }
  for (std::thread &worker : pool->workers)
    worker.join();
  for (YR_SCANNER *scanner : pool->scanners)
    yr_scanner_destroy(scanner);
  delete pool;
}
