// The pool of scanning workers: replays come back in the order the jobs were
// handed in, what done jobs hold stays within the window, and a job that
// takes long does not stop the workers from going on past it.
#include "scan/scan_pool.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class ScanPoolTest : public ::testing::Test {
protected:
  ScopedRuleSet rules{"rule Never { condition: false }", nullptr};
  YR_RULES *Rules() { return rules.ruleSet().rules; }
};

// Every replay in the order of hand-in, with work that ends in any order,
// jobs that hold and jobs that do not, and replays that only print.
TEST_F(ScanPoolTest, ReplaysComeBackInHandInOrder) {
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    ScanPool *pool = StartScanPool(Rules(), threads);
    ASSERT_NE(pool, nullptr);
    std::vector<int> replayed;
    std::atomic<int> worked{0};
    const int Jobs = 2000;
    for (int i = 0; i < Jobs; i++) {
      ScanWork work;
      if (i % 7 != 0)
        work = [i, &worked](YR_SCANNER *scanner) {
          EXPECT_NE(scanner, nullptr);
          if (i % 13 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          worked++;
          return i % 3 == 0;
        };
      SubmitScanJob(pool, work, [i, &replayed] { replayed.push_back(i); });
    }
    FinishScanPool(pool);
    ASSERT_EQ(replayed.size(), static_cast<size_t>(Jobs));
    for (int i = 0; i < Jobs; i++)
      ASSERT_EQ(replayed[i], i);
    EXPECT_EQ(worked, Jobs - (Jobs + 6) / 7);
  }
}

// Jobs that hold something until their turn never number more than the
// window and the jobs being worked on, however many are handed in behind a
// job that is slow to finish.
TEST_F(ScanPoolTest, HoldingJobsStayWithinTheWindow) {
  const unsigned Threads = 4;
  ScanPool *pool = StartScanPool(Rules(), Threads);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> holding{0}, most{0};
  for (int i = 0; i < 3000; i++) {
    SubmitScanJob(
        pool,
        [i, &holding, &most](YR_SCANNER *) {
          if (i == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          int now = ++holding;
          for (int seen = most;
               now > seen && !most.compare_exchange_weak(seen, now);)
            ;
          return true;
        },
        [&holding] { holding--; });
  }
  FinishScanPool(pool);
  EXPECT_EQ(holding, 0);
  EXPECT_GT(most, 1);
  EXPECT_LE(most, static_cast<int>(Threads * JobsPerWorker + Threads));
}

// The oldest job waits until the workers have done many of the jobs behind
// it. Were the workers held at a window of jobs counted whatever they hold,
// this would never end; jobs that hold nothing count only towards the
// longer queue.
TEST_F(ScanPoolTest, WorkersGoOnPastASlowJob) {
  const unsigned Threads = 2;
  const int Behind = static_cast<int>(Threads * QueuedJobsPerWorker / 2);
  ScanPool *pool = StartScanPool(Rules(), Threads);
  ASSERT_NE(pool, nullptr);
  std::mutex lock;
  std::condition_variable changed;
  int doneBehind = 0;
  bool waitedLong = false;
  SubmitScanJob(
      pool,
      [&](YR_SCANNER *) {
        std::unique_lock<std::mutex> hold(lock);
        // Bounded, so that a fault fails the test instead of hanging it.
        waitedLong = !changed.wait_for(hold, std::chrono::seconds(30),
                                       [&] { return doneBehind >= Behind; });
        return false;
      },
      [] {});
  for (int i = 0; i < 4 * Behind; i++)
    SubmitScanJob(
        pool,
        [&](YR_SCANNER *) {
          std::lock_guard<std::mutex> hold(lock);
          doneBehind++;
          changed.notify_all();
          return false;
        },
        [] {});
  FinishScanPool(pool);
  EXPECT_FALSE(waitedLong) << "the workers stopped behind the slow job after "
                           << doneBehind << " jobs";
}

// A job of weight, handed in behind many light ones, is started before most
// of them, while every replay still comes back in the order of hand-in.
TEST_F(ScanPoolTest, WeightyJobStartsAheadOfLightOnes) {
  const unsigned Threads = 2;
  static const int Light = 100;
  ScanPool *pool = StartScanPool(Rules(), Threads);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> lightStarted{0}, startedBefore{-1};
  std::vector<int> replayed;
  for (int i = 0; i < Light; i++)
    SubmitScanJob(
        pool,
        [i, &lightStarted](YR_SCANNER *) {
          lightStarted++;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return i % 2 == 0;
        },
        [i, &replayed] { replayed.push_back(i); });
  SubmitScanJob(
      pool,
      [&](YR_SCANNER *) {
        startedBefore = lightStarted.load();
        return true;
      },
      [&replayed] { replayed.push_back(Light); }, 50ull << 20);
  FinishScanPool(pool);
  ASSERT_EQ(replayed.size(), static_cast<size_t>(Light + 1));
  for (int i = 0; i <= Light; i++)
    ASSERT_EQ(replayed[i], i);
  EXPECT_GE(startedBefore, 0);
  EXPECT_LT(startedBefore, Light / 2) << "the weighty job waited its turn";
}

} // namespace
