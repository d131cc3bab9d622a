/*
 * Tests for a work-stealing pool, plus a scan run on its own pool. A scope runs a root job on a
 * worker and returns only after every job spawned inside it has finished, including nested jobs.
 * spawn queues a job, either a callable or a plain function with a data pointer and a 64-bit
 * argument, and each job receives the index of the worker running it. An exception thrown by a job
 * becomes the scope's error without stopping the other jobs. A pool may start fewer workers than
 * its size and add more through start_workers. The last two tests check how many workers an
 * automatic thread plan starts during a walk.
 */
#include "core/scan/pool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/scan/scan.h"
#include "support.h"

namespace tallmap {
namespace {

// Threads of this process now.
int task_count() {
  // Each entry under /proc/self/task is one thread of this process; exists() re-checks each entry
  // so a thread that ends during the listing is not counted.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

TEST(PoolTest, ScopeWaitsForEveryNestedJob) {
  auto pool = Pool::create(4);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  EXPECT_EQ(p.size(), 4u);
  // The test's own thread is not one of the pool's workers, so it reports -1.
  EXPECT_EQ(current_worker(), -1);
  // Three rounds on one pool show that a scope can run again once the previous one has returned.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran{0};
    std::atomic<bool> bad_index{false};
    std::function<void(int)> tree = [&](int depth) {
      ++ran;
      int w = current_worker();
      if (w < 0 || w >= 4) bad_index = true;
      if (depth == 0) return;
      for (int i = 0; i < 4; ++i)
        p.spawn([&, depth](unsigned worker) {
          // A job's worker argument must equal the index that current_worker reports on the thread
          // running it.
          if (int(worker) != current_worker()) bad_index = true;
          tree(depth - 1);
        });
    };
    ASSERT_TRUE(p.scope([&](unsigned) { tree(6); }).ok());
    // Depth d below the top has 4^d calls, so the total is 1 + 4 + 16 + ... + 4096 = (16384 - 1) /
    // 3 = 5461, and scope must not return before the last of them has run.
    EXPECT_EQ(ran.load(), (4 * 4 * 4 * 4 * 4 * 4 * 4 - 1) / 3);  // 1 + 4 + ... + 4^6
    EXPECT_FALSE(bad_index.load());
  }
}

TEST(PoolTest, IdleWorkersStealQueuedJobs) {
  auto pool = Pool::create(3);
  ASSERT_TRUE(pool.ok());
  std::mutex mu;
  std::set<int> workers;
  std::atomic<int> started{0};
  Result<void> scoped = (*pool)->scope([&](unsigned) {
    // All jobs land on one worker's queue; the others must take some.
    for (int i = 0; i < 3; ++i)
      (*pool)->spawn([&](unsigned w) {
        ++started;
        {
          std::lock_guard lock(mu);
          workers.insert(int(w));
        }
        // Hold every worker until all three jobs run at once.
        // The bound only keeps a broken pool from hanging the test.
        for (int spin = 0; spin < 60000 && started.load() < 3; ++spin) usleep(1000);
      });
  });
  ASSERT_TRUE(scoped.ok());
  // Three distinct indices mean each of the three workers ran one job, which can only happen if
  // two of them took jobs from a queue other than their own.
  EXPECT_EQ(workers.size(), 3u);
}

TEST(PoolTest, AThrowingJobIsTheScopesErrorAndTheRestStillRun) {
  auto pool = Pool::create(2);
  ASSERT_TRUE(pool.ok());
  std::atomic<int> ran{0};
  Result<void> r = (*pool)->scope([&](unsigned) {
    for (int i = 0; i < 20; ++i)
      (*pool)->spawn([&, i](unsigned) {
        ++ran;
        if (i == 7) throw std::runtime_error("job seven failed");
      });
  });
  ASSERT_FALSE(r.ok());
  // The scope's error text is the thrown exception's message.
  EXPECT_EQ(r.error().text, "job seven failed");
  // All 20 jobs ran, job 7 included, even though one of them threw.
  EXPECT_EQ(ran.load(), 20);
  // The pool is still usable afterwards.
  EXPECT_TRUE((*pool)->scope([](unsigned) {}).ok());
}

struct Counter {
  std::atomic<int> runs{0};
  std::atomic<uint64_t> args{0};
};

// The plain-function job form takes a data pointer, a 64-bit argument and the worker index;
// summing the arguments makes a lost or doubled job change the total.
void count_job(void* data, uint64_t arg, unsigned) {
  auto* c = static_cast<Counter*>(data);
  ++c->runs;
  c->args += arg;
}

TEST(PoolTest, PlainJobsCarryTheirArgument) {
  auto pool = Pool::create(3);
  ASSERT_TRUE(pool.ok());
  Counter c;
  ASSERT_TRUE((*pool)
                  ->scope([&](unsigned) {
                    for (uint64_t i = 1; i <= 1000; ++i) (*pool)->spawn(count_job, &c, i);
                  })
                  .ok());
  EXPECT_EQ(c.runs.load(), 1000);
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(c.args.load(), 1000u * 1001u / 2);
}

TEST(PoolTest, WorkersCpuTimeIsTheirOwn) {
  auto pool = Pool::create(2);
  ASSERT_TRUE(pool.ok());
  double before = (*pool)->workers_cpu_seconds();
  ASSERT_GE(before, 0);
  // Busy on this thread only: the workers' clocks must not move by it.
  volatile uint64_t sink = 0;
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  // Spins until this thread's own CPU clock has advanced 200 ms (2e8 ns); the volatile sink keeps
  // the loop from being optimized away.
  do {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 200000000L);
  double idle = (*pool)->workers_cpu_seconds() - before;
  // The workers sat idle during that spin, so their summed CPU time must grow by less than 0.1 s.
  EXPECT_LT(idle, 0.1);
  // Busy on a worker: its clock moves.
  ASSERT_TRUE((*pool)
                  ->scope([&](unsigned) {
                    timespec a{}, b{};
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
                    do {
                      for (int i = 0; i < 100000; ++i) sink = sink + i;
                      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
                    } while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) <
                             200000000L);
                  })
                  .ok());
  // The worker spun for 200 ms of its own CPU time; the bound of 0.19 s leaves 10 ms of slack.
  EXPECT_GE((*pool)->workers_cpu_seconds() - before, 0.19);
}

TEST(PoolTest, WorkersStartOnlyWhenFirstNeeded) {
  int before = task_count();
  // A pool of size 8 with only 2 workers started at creation, which task_count sees as exactly two
  // new threads.
  auto pool = Pool::create(8, 2);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p.started(), 2u);
  EXPECT_EQ(task_count(), before + 2);
  std::atomic<unsigned> highest{0};
  // Records the highest worker index seen; the compare-exchange loop retries until it stores w or
  // finds a value at least as large.
  auto note = [&](unsigned w) {
    unsigned h = highest.load();
    while (w > h && !highest.compare_exchange_weak(h, w)) {}
  };
  ASSERT_TRUE(p.scope([&](unsigned w) {
                 note(w);
                 for (int i = 0; i < 200; ++i) p.spawn([&](unsigned x) { note(x); });
               }).ok());
  // Only workers 0 and 1 exist yet, so only those indices may appear, and all 200 jobs still
  // finished.
  EXPECT_LT(highest.load(), 2u);  // jobs queued for the ceiling still ran
  // start_workers returns how many workers are running after the call.
  EXPECT_EQ(p.start_workers(5), 5u);
  EXPECT_EQ(task_count(), before + 5);
  EXPECT_EQ(p.start_workers(3), 5u);    // never fewer
  EXPECT_EQ(p.start_workers(100), 8u);  // never past the ceiling
  EXPECT_EQ(task_count(), before + 8);
  EXPECT_GE(p.workers_cpu_seconds(), 0);
  EXPECT_TRUE(p.scope([](unsigned) {}).ok());
}

// A walk of an automatic plan on its own pool, like a live scan's.
struct AutoWalk {
  // plan is declared before pool because pool's initializer reads plan.pool_size and plan.start,
  // and members are initialized in declaration order.
  ThreadPlan plan = plan_threads(std::nullopt, core_count());
  std::unique_ptr<Pool> pool = std::move(*Pool::create(plan.pool_size, plan.start));
  std::shared_ptr<Tree> run(const std::string& root, StopCheck check = nullptr) {
    ScanOptions o;
    o.stop = std::move(check);
    // The message callback discards every message; only the returned tree is used.
    auto r = scan_initial(root, o, *pool, [](ScanMessage) {});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
};

TEST(PoolTest, ASmallTreeCostsNoMoreThreadsThanTheWalkStartsWith) {
  TempDir d;
  d.dir("a");
  d.dir("b");
  AutoWalk w;
  // The automatic plan must leave room to grow, or the unchanged started() count below would prove
  // nothing.
  ASSERT_GT(w.plan.pool_size, w.plan.start);
  EXPECT_EQ(w.pool->started(), w.plan.start);
  // The root, a and b make three folders, and the same pool is reused for three walks.
  for (int round = 0; round < 3; ++round) ASSERT_EQ(w.run(d.path)->folder_count(), 3u);
  // Two folders queued never exceed the starting limit, so no governor
  // tick can raise it.
  EXPECT_EQ(w.pool->started(), w.plan.start);
}

TEST(PoolTest, TheGovernorStartsWorkersWhenTheWalkWaits) {
  TempDir d;
  for (int i = 0; i < 40; ++i) d.dir("f" + std::to_string(i));
  AutoWalk w;
  // Every folder waits 20 ms without using the processor, as on a slow disk.
  auto slow = std::make_shared<const std::function<bool()>>([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  });
  // The 40 folders plus the root.
  ASSERT_EQ(w.run(d.path, slow)->folder_count(), 41u);
  EXPECT_GT(w.pool->started(), w.plan.start);
  // Growth stays within the pool's size.
  EXPECT_LE(w.pool->started(), w.plan.pool_size);
}

}  // namespace
}  // namespace tallmap
