#pragma once

#include <atomic>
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

// Starts at an arbitrary fixed point and moves only when told to.
class FakeClock final : public Clock {
 public:
  MonoTime now() const override { return MonoTime(std::chrono::nanoseconds(now_ns_.load())); }
  void advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace base
