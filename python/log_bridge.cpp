// The log bridge: a bounded queue between the threads that log and the
// interpreter. A flood of records (a disk full of failing folders) costs at
// most LOG_QUEUE_MAX of them; the rest are counted and said to be lost.
#include "python/log_bridge.h"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/sys/log.h"

namespace tallmap::py {
namespace {

constexpr size_t LOG_QUEUE_MAX = 1000;
// Python's logging levels.
constexpr int PY_WARNING = 30;
constexpr int PY_ERROR = 40;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

struct Record {
  int level = PY_WARNING;  // Python's level number
  std::string message;     // as logged, bytes that may not be UTF-8
};

class Bridge final : public LogSink {
 public:
  void write(LogLevel level, std::string_view, std::string_view message) override {
    if (level > LogLevel::Warn) return;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() < LOG_QUEUE_MAX)
        queue_.push_back({level == LogLevel::Error ? PY_ERROR : PY_WARNING, std::string(message)});
      else
        lost_++;
      queued_.store(true, std::memory_order_release);
    }
    // Asks the main thread to flush at its next check, once until it has.
    if (finalizing()) return;
    if (!scheduled_.exchange(true) && Py_AddPendingCall(&Bridge::pending, this) != 0)
      scheduled_.store(false);
  }

  void flush() {
    if (!queued_.load(std::memory_order_acquire)) return;
    std::deque<Record> taken;
    uint64_t lost = 0;
    {
      std::lock_guard lock(mu_);
      taken.swap(queue_);
      std::swap(lost, lost_);
      queued_.store(false, std::memory_order_release);
    }
    if (lost) taken.push_back({PY_WARNING, fmt::format("{} log records lost", lost)});
    PyObject* logging = PyImport_ImportModule("logging");
    PyObject* logger =
        logging ? PyObject_CallMethod(logging, "getLogger", "s", "tallmap") : nullptr;
    for (Record& r : taken) {
      if (!logger) break;
      PyObject* text =
          PyUnicode_DecodeUTF8(r.message.data(), Py_ssize_t(r.message.size()), "replace");
      PyObject* done =
          text ? PyObject_CallMethod(logger, "log", "isO", r.level, "%s", text) : nullptr;
      Py_XDECREF(text);
      Py_XDECREF(done);
      // Handlers report their own failures; what is left is a logging
      // module in pieces, and records are no reason to break the caller.
      if (!done) PyErr_Clear();
    }
    if (!logger) PyErr_Clear();
    Py_XDECREF(logger);
    Py_XDECREF(logging);
  }

 private:
  static int pending(void* self) {
    auto* b = static_cast<Bridge*>(self);
    b->scheduled_.store(false);
    b->flush();
    return 0;
  }

  std::mutex mu_;                       // guards queue_ and lost_
  std::deque<Record> queue_;            // logged, not yet handed over
  uint64_t lost_ = 0;                   // records beyond LOG_QUEUE_MAX since the last flush
  std::atomic<bool> queued_{false};     // queue_ or lost_ holds something
  std::atomic<bool> scheduled_{false};  // a pending call is on its way
};

// Lives as long as the process: threads may log until the very end.
Bridge& bridge() {
  static Bridge* b = new Bridge();
  return *b;
}

}  // namespace

void install_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { set_fallback_log_sink(&bridge(), LogLevel::Warn); });
}

void flush_log_records() { bridge().flush(); }

}  // namespace tallmap::py
