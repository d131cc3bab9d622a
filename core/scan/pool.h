// Scan layer: a fixed-size work-stealing thread pool with scoped jobs. A
// worker runs its own newest job first, idle workers take the oldest jobs
// of others, and workers with nothing to do sleep. Jobs are plain nodes (a
// function, a pointer and a number), so queueing one allocates nothing.
//
// The size is a ceiling: only some workers start with the pool, and the
// rest start when a caller first needs them (a scan's governor raising its
// thread limit). A warm or small tree then never costs more threads than
// the scan starts with, however high the ceiling.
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

  // A pool of `threads` workers (at least 1), of which the first `start`
  // (at least 1, at most `threads`) run at once. Fails with the system's
  // text when one of those threads or the pool's memory cannot be had;
  // workers already started are stopped again.
  static Result<std::unique_ptr<Pool>> create(unsigned threads, unsigned start = ~0u);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The ceiling: worker indexes run from 0 to size() - 1.
  unsigned size() const { return capacity_; }
  // Workers running now; they are always the lowest indexes.
  unsigned started() const { return started_.load(std::memory_order_acquire); }
  // Makes sure workers 0 to `count` - 1 run (`count` capped at size()) and
  // returns how many run afterwards: fewer than asked when the system
  // refuses a thread. Thread-safe; a started worker runs until the pool
  // goes.
  unsigned start_workers(unsigned count);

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
  // start_workers, keeping the system's text of a refused thread.
  unsigned start_until(unsigned count, std::string& failure);
  void run_task(unsigned worker, Task& task);

  unsigned capacity_ = 1;                       // workers the pool may have
  std::mutex start_mu_;                         // serialises starting workers
  std::atomic<unsigned> started_{0};            // workers_[0..started_) run; set after their clock
  std::vector<std::thread> workers_;            // capacity_ slots, index = worker number
  std::vector<clockid_t> clocks_;               // each started worker's CPU-time clock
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
