// The pool keeps one deque of jobs per worker. A worker pushes the jobs it
// spawns onto its own deque and takes its newest job first, so a walk goes
// depth first on each worker and the descriptors of open folders stay few;
// a worker whose deque is empty takes the oldest job of another, which is
// the one highest in that worker's part of the tree and so the one with
// the most work below it. Each deque has its own short lock; a global
// count of queued jobs lets a worker go to sleep without visiting every
// deque, and the order of that count against the sleepers' count (both
// sequentially consistent) means a job pushed as a worker falls asleep
// always wakes someone.
//
// A scope counts its live jobs: the root job and every job spawned while a
// job of the scope runs (the scope travels with each task, and a worker
// knows the scope of the job it runs). The waiter sleeps until the count
// reaches zero; the last job to finish tells it under the scope's lock,
// because the scope lives on the waiter's stack and may be gone a moment
// after. A job that throws is caught on its worker and reported once the
// scope is over, so one failure never leaves the others running unseen.
#include "core/scan/pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

namespace tallmap {

struct Pool::Scope {
  std::atomic<uint64_t> live{0};  // jobs of the scope not yet finished
  std::mutex mu;                  // guards done and failure
  bool done = false;              // the waiter returns only after seeing it
  std::string failure;            // what the first throwing job threw
  bool failed = false;            // whether any job threw
  std::condition_variable cv;     // wakes the waiter
};

namespace {

thread_local int tls_worker = -1;
thread_local void* tls_scope = nullptr;  // the Scope of the job being run

// Runs a heap-allocated closure job and frees it.
void run_closure(void* data, uint64_t, unsigned worker) {
  std::unique_ptr<Pool::Job> job(static_cast<Pool::Job*>(data));
  (*job)(worker);
}

}  // namespace

int current_worker() { return tls_worker; }

Result<std::unique_ptr<Pool>> Pool::create(unsigned threads, unsigned start) {
  if (threads == 0) threads = 1;
  start = std::clamp(start, 1u, threads);
  std::unique_ptr<Pool> pool;
  try {
    pool.reset(new Pool());
    pool->capacity_ = threads;
    // Sized once: workers started later write their own slots while
    // others read the slots before them.
    pool->workers_.resize(threads);
    pool->clocks_.resize(threads, clockid_t(-1));
    for (unsigned i = 0; i < threads; ++i) pool->queues_.push_back(std::make_unique<Queue>());
  } catch (const std::bad_alloc&) {
    return Error::program("out of memory");
  }
  std::string failure;
  if (pool->start_until(start, failure) < start) return Error::program(failure);
  return pool;
}

unsigned Pool::start_workers(unsigned count) {
  std::string failure;
  return start_until(count, failure);
}

unsigned Pool::start_until(unsigned count, std::string& failure) {
  count = std::min(count, capacity_);
  if (started() >= count) return started();
  std::lock_guard lock(start_mu_);
  unsigned i = started_.load();
  try {
    for (; i < count; ++i) {
      workers_[i] = std::thread([this, i] { worker_loop(i); });
      clockid_t clock{};
      if (pthread_getcpuclockid(workers_[i].native_handle(), &clock) != 0) clock = clockid_t(-1);
      clocks_[i] = clock;
      started_.store(i + 1, std::memory_order_release);
    }
  } catch (const std::system_error& e) {
    failure = e.what();  // the workers started so far keep running
  }
  return started_.load();
}

Pool::~Pool() {
  {
    std::lock_guard lock(sleep_mu_);
    stopping_ = true;
  }
  sleep_cv_.notify_all();
  std::lock_guard lock(start_mu_);
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

double Pool::workers_cpu_seconds() const {
  double total = 0;
  unsigned n = started();
  for (unsigned i = 0; i < n; ++i) {
    clockid_t c = clocks_[i];
    timespec ts{};
    if (c == clockid_t(-1) || clock_gettime(c, &ts) != 0) return -1;
    total += double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
  return total;
}

void Pool::push(unsigned queue, Task task) {
  // Counted before it is visible, so a taker can never lower the count
  // below zero; a worker that sees the count early finds the job a moment
  // later.
  queued_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::lock_guard lock(queues_[queue]->mu);
    queues_[queue]->tasks.push_back(task);
  }
  // Paired with the sleeper's increment of sleepers_ before it re-checks
  // queued_: one of the two always sees the other.
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(sleep_mu_);
    sleep_cv_.notify_one();
  }
}

bool Pool::take(unsigned worker, Task& out) {
  if (queued_.load(std::memory_order_acquire) <= 0) return false;
  {
    Queue& own = *queues_[worker];
    std::lock_guard lock(own.mu);
    if (!own.tasks.empty()) {
      out = own.tasks.back();
      own.tasks.pop_back();
      queued_.fetch_sub(1);
      return true;
    }
  }
  unsigned n = size();
  for (unsigned k = 1; k < n; ++k) {
    Queue& other = *queues_[(worker + k) % n];
    std::lock_guard lock(other.mu);
    if (!other.tasks.empty()) {
      out = other.tasks.front();
      other.tasks.pop_front();
      queued_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

void Pool::run_task(unsigned worker, Task& task) {
  Scope* scope = task.scope;
  tls_scope = scope;
  try {
    task.run(task.data, task.arg, worker);
  } catch (...) {
    std::string what = Error::from_exception(std::current_exception()).text;
    std::lock_guard lock(scope->mu);
    if (!scope->failed) {
      scope->failed = true;
      scope->failure = std::move(what);
    }
  }
  tls_scope = nullptr;
  if (scope->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The scope lives on the waiter's stack: touch it only under its lock.
    std::lock_guard lock(scope->mu);
    scope->done = true;
    scope->cv.notify_all();
  }
}

void Pool::worker_loop(unsigned index) {
  tls_worker = int(index);
  Task task;
  for (;;) {
    if (take(index, task)) {
      run_task(index, task);
      continue;
    }
    std::unique_lock lock(sleep_mu_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!stopping_ && queued_.load(std::memory_order_seq_cst) <= 0) sleep_cv_.wait(lock);
    sleepers_.fetch_sub(1);
    if (stopping_ && queued_.load() <= 0) return;
  }
}

Result<void> Pool::scope(Job root) {
  Scope scope;
  scope.live.store(1);
  unsigned queue = next_queue_.fetch_add(1) % size();
  auto* closure = new Job(std::move(root));
  push(queue, Task{run_closure, closure, 0, &scope});
  std::unique_lock lock(scope.mu);
  scope.cv.wait(lock, [&] { return scope.done; });
  if (scope.failed) return Error::program(scope.failure);
  return {};
}

void Pool::spawn(JobFn run, void* data, uint64_t arg) {
  auto* scope = static_cast<Scope*>(tls_scope);
  scope->live.fetch_add(1, std::memory_order_relaxed);
  push(unsigned(tls_worker), Task{run, data, arg, scope});
}

void Pool::spawn(Job job) { spawn(run_closure, new Job(std::move(job)), 0); }

}  // namespace tallmap
