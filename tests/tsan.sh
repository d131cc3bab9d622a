#!/bin/sh
# Builds the C++ tests with ThreadSanitizer and runs them: the worker pool,
# the scan engine and its drivers share records, queues and stop flags
# between threads, and a data race there would show only now and then.
# Extra arguments go to the test binary (e.g. --gtest_filter='Pool*:Scan*').
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/tsan"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLMAP_TSAN=ON -DTALLMAP_BUILD_TESTS=ON -DTALLMAP_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j2 tallmap_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# ThreadSanitizer's fixed shadow layout fails on kernels that randomise
# mappings over more address bits than it expects; without address
# randomisation every mapping lands where it is allowed.
exec setarch "$(uname -m)" -R "$build/tallmap_tests" "$@"
