#pragma once

#include <chrono>

namespace base {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// A monotonic clock that tests can replace.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return MonoClock::now(); }
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

}  // namespace base
