#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace vtest {

// Starts at an arbitrary fixed point and moves only when told to.
class FakeClock final : public base::Clock {
 public:
  base::MonoTime now() const override { return base::MonoTime(std::chrono::nanoseconds(now_ns_.load())); }
  void advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace vtest
