// Scan layer: a fixed-size work-stealing thread pool with scoped jobs. A
// worker runs its own newest job first, idle workers take the oldest jobs
// of others, and workers with nothing to do sleep. Jobs are plain nodes (a
// function, a pointer and a number), so queueing one allocates nothing.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/result.h"

namespace tallmap {

class Pool {
 public:
  // A plain job: `run(data, arg, worker)`, where `worker` is the index
  // (0..size-1) of the thread running it.
  using JobFn = void (*)(void* data, uint64_t arg, unsigned worker);
  // A job as a closure, for callers outside hot paths.
  using Job = std::function<void(unsigned worker)>;

  // Starts `threads` workers (at least 1). Fails with the system's text
  // when a thread or the pool's memory cannot be had; workers already
  // started are stopped again.
  static Result<std::unique_ptr<Pool>> create(unsigned threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned size() const { return unsigned(workers_.size()); }

  // Runs `root` on a worker and blocks until it and every job spawned from
  // it (directly or indirectly) have finished. Must not be called from a
  // worker. A job that throws is caught on its worker: the scope still
  // waits for the rest and then returns the first such failure.
  Result<void> scope(Job root);

  // Queues a job in the scope of the calling job; only from a worker.
  void spawn(JobFn run, void* data, uint64_t arg);
  void spawn(Job job);

  // CPU seconds used so far by the pool's workers together (their own
  // clocks, not the process's), or a negative number when unreadable.
  double workers_cpu_seconds() const;

 private:
  struct Scope;
  struct Task {
    JobFn run = nullptr;     // what to call
    void* data = nullptr;    // its first argument
    uint64_t arg = 0;        // its second argument
    Scope* scope = nullptr;  // the scope the job belongs to
  };
  struct Queue {
    std::mutex mu;           // guards tasks
    std::deque<Task> tasks;  // own jobs at the back, stolen from the front
  };

  Pool() = default;
  void push(unsigned queue, Task task);
  bool take(unsigned worker, Task& out);
  void worker_loop(unsigned index);
  void run_task(unsigned worker, Task& task);

  std::vector<std::thread> workers_;            // the threads, index = worker number
  std::vector<clockid_t> clocks_;               // each worker's CPU-time clock
  std::vector<std::unique_ptr<Queue>> queues_;  // one per worker
  // Jobs queued and not yet taken. Raised before a job is queued and
  // lowered after it is taken, so it never drops below the true count.
  std::atomic<int64_t> queued_{0};
  std::atomic<unsigned> sleepers_{0};    // workers waiting on sleep_cv_
  std::atomic<unsigned> next_queue_{0};  // round-robin queue for new scopes
  std::mutex sleep_mu_;                  // guards stopping_ and the sleep
  std::condition_variable sleep_cv_;     // wakes sleeping workers
  bool stopping_ = false;                // under sleep_mu_
};

// The pool index of the calling thread, or -1 outside any pool worker.
int current_worker();

}  // namespace tallmap
