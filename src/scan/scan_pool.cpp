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
  // The job the run's thread waits for, if it waits: only its worker wakes
  // it, so that a job done ahead of its turn costs no switch of threads.
  const PoolJob *awaited = nullptr;
  bool stopping = false;
  size_t window = 1;
  std::vector<YR_SCANNER *> scanners; // one per worker, or one for the run
  std::vector<std::thread> workers;
};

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
    if (pool->awaited == job.get())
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

// Takes back the oldest job, waiting for its worker. Called with the lock
// held; replays without it, so that the workers go on meanwhile.
static void ReplayOldest(ScanPool *pool, std::unique_lock<std::mutex> &hold) {
  std::shared_ptr<PoolJob> job = pool->jobs.front();
  if (!job->done) {
    pool->awaited = job.get();
    pool->jobDone.wait(hold, [&job] { return job->done; });
    pool->awaited = nullptr;
  }
  pool->jobs.pop_front();
  pool->started--;
  hold.unlock();
  job->replay();
  hold.lock();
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
  // A full window is taken back down to half, so that the walk and the
  // replays each go on for a stretch instead of taking turns job by job;
  // the workers still have half a window ahead of them meanwhile.
  if (pool->jobs.size() > pool->window)
    while (pool->jobs.size() > pool->window / 2)
      ReplayOldest(pool, hold);
}

void FinishScanPool(ScanPool *pool) {
  if (pool == nullptr)
    return;
  {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (!pool->jobs.empty())
      ReplayOldest(pool, hold);
    pool->stopping = true;
    pool->workReady.notify_all();
  }
  for (std::thread &worker : pool->workers)
    worker.join();
  for (YR_SCANNER *scanner : pool->scanners)
    yr_scanner_destroy(scanner);
  delete pool;
}
