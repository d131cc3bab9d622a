#include "core/scan/pool.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tallmap {
namespace {

TEST(PoolTest, ScopeWaitsForEveryNestedJob) {
  auto pool = Pool::create(4);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(current_worker(), -1);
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
          if (int(worker) != current_worker()) bad_index = true;
          tree(depth - 1);
        });
    };
    ASSERT_TRUE(p.scope([&](unsigned) { tree(6); }).ok());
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
  EXPECT_EQ(r.error().text, "job seven failed");
  EXPECT_EQ(ran.load(), 20);
  // The pool is still usable afterwards.
  EXPECT_TRUE((*pool)->scope([](unsigned) {}).ok());
}

struct Counter {
  std::atomic<int> runs{0};
  std::atomic<uint64_t> args{0};
};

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
  do {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 200000000L);
  double idle = (*pool)->workers_cpu_seconds() - before;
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
  EXPECT_GE((*pool)->workers_cpu_seconds() - before, 0.19);
}

}  // namespace
}  // namespace tallmap
