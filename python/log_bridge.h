// Binding layer: the module's log records of level warning and above, as
// records of Python's `logging` under the logger "tallmap".
//
// Records come from any thread, mostly a live scan's, which must never wait
// for the interpreter lock. They are queued and handed to `logging` on a
// thread that holds the lock: the interpreter's main thread at its next
// check for pending work, or whichever thread next enters the module to
// read a live scan. The bridge serves only while no log file is installed
// (the command line's `TALLMAP_LOG`), which then takes every record.
#pragma once

namespace tallmap::py {

// Makes the bridge the log's fallback; once per process.
void install_log_bridge();

// Hands every queued record to `logging`, in order. With the interpreter
// lock held and no Python error set; leaves none set.
void flush_log_records();

}  // namespace tallmap::py
