#pragma once

#include <chrono>
#include <string>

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

// A configured duration in log lines: whole seconds as "12s", anything finer as "150ms".
[[nodiscard]] inline std::string duration_text(MonoClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace base
