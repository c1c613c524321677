#pragma once

#include <chrono>
#include <thread>

namespace vtest {

// Polls `done` until it holds; for states that another thread reaches eventually. Never a timing check:
// the bound only keeps a broken build from hanging.
template <class Pred>
[[nodiscard]] bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vtest
