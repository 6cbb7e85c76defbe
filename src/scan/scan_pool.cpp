// The pool of scanning workers and the window of jobs in walk order.
#include "scan/scan_pool.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct PoolJob {
  ScanWork work;
  ScanReplay replay;
  bool done = false;
};

struct ScanPool {
  std::mutex lock;
  std::condition_variable workReady; // a job waits for a worker, or stop
  std::condition_variable jobDone;   // the job the run's thread waits for
  // Handed in and not yet taken back, oldest first; the first taken of
  // them are the ones a worker has started.
  std::deque<std::shared_ptr<PoolJob>> jobs;
  size_t started = 0; // how many of jobs a worker has taken
  size_t idle = 0;    // workers waiting for a job
  // While the run's thread waits: how many of the oldest jobs it waits for.
  // Only the worker that completes them wakes it, so that a job done ahead
  // of its turn costs no switch of threads.
  size_t awaited = 0;
  bool stopping = false;
  size_t window = 1;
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

static void RunWorker(ScanPool *pool, YR_SCANNER *scanner) {
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    if (!pool->stopping && pool->started >= pool->jobs.size()) {
      pool->idle++;
      pool->workReady.wait(hold, [pool] {
        return pool->stopping || pool->started < pool->jobs.size();
      });
      pool->idle--;
    }
    if (pool->started >= pool->jobs.size())
      return; // stopping, and nothing left
    std::shared_ptr<PoolJob> job = pool->jobs[pool->started++];
    hold.unlock();
    if (job->work)
      job->work(scanner);
    hold.lock();
    job->done = true;
    if (pool->awaited > 0 && OldestDone(pool, pool->awaited))
      pool->jobDone.notify_one();
  }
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
  pool->window = pool->scanners.size() * JobsPerWorker;
  for (YR_SCANNER *scanner : pool->scanners)
    pool->workers.emplace_back(RunWorker, pool, scanner);
  return pool;
}

// Takes back the oldest jobs once the count oldest are done, and after them
// every one done already; waits for the workers as long as needed. Called
// with the lock held; replays without it, so that the workers go on
// meanwhile.
static void ReplayOldest(ScanPool *pool, std::unique_lock<std::mutex> &hold,
                         size_t count) {
  if (!OldestDone(pool, count)) {
    pool->awaited = count;
    pool->jobDone.wait(hold, [pool, count] { return OldestDone(pool, count); });
    pool->awaited = 0;
  }
  for (size_t taken = 0; !pool->jobs.empty(); taken++) {
    std::shared_ptr<PoolJob> job = pool->jobs.front();
    if (taken >= count && !job->done)
      break;
    pool->jobs.pop_front();
    pool->started--;
    hold.unlock();
    job->replay();
    hold.lock();
  }
}

void SubmitScanJob(ScanPool *pool, ScanWork work, ScanReplay replay) {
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
  if (pool->idle > 0)
    pool->workReady.notify_one();
  // A full window is taken back by half at once, so that the run's thread
  // waits once for many jobs instead of once for each; the workers still
  // have the other half ahead of them meanwhile.
  if (pool->jobs.size() > pool->window)
    ReplayOldest(pool, hold, pool->jobs.size() - pool->window / 2);
}

void FinishScanPool(ScanPool *pool) {
  if (pool == nullptr)
    return;
  {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (!pool->jobs.empty())
      ReplayOldest(pool, hold, 1);
    pool->stopping = true;
    pool->workReady.notify_all();
  }
  for (std::thread &worker : pool->workers)
    worker.join();
  for (YR_SCANNER *scanner : pool->scanners)
    yr_scanner_destroy(scanner);
  delete pool;
}
