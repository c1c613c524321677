#pragma once

// What the desktop parts tell by themselves, collected for a test that waits for it: the lock's answers, a
// lock that went, a window whose display went.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "desktop.hpp"

namespace helper::testing {

class DesktopEventLog {
 public:
  // To hand to a part; the log outlives it.
  DesktopEvents sink() {
    return [this](DesktopEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    };
  }
  // The next event in the order told, waiting at most `limit` for it.
  std::optional<DesktopEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return events_.empty();
  }
  // The answer of the next event, which must be a lock answer (a test that gets none fails with what came).
  bool answer() {
    const auto event = next();
    if (!event) throw std::runtime_error("no lock answer came");
    const auto* answer = std::get_if<desktop_event::LockAnswer>(&*event);
    if (!answer) throw std::runtime_error("another event came before the lock's answer");
    return answer->locked;
  }
  // Asks for the lock and gives its answer.
  bool lock(InputInjector& input, bool on) {
    input.request_input_lock(on);
    return answer();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<DesktopEvent> events_;
};

}  // namespace helper::testing
