// System layer: the one clock that timing decisions are made on. It is
// monotonic, so an adjusted wall clock never makes a pause look negative
// or a deadline jump.
#pragma once

#include <chrono>

namespace tallmap {

using Clock = std::chrono::steady_clock;

}  // namespace tallmap
