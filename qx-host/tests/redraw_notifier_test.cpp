#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "window/window_shell.hpp"

namespace qx_host::window {
namespace {

// The background thread outlives the shell: once the shell has gone, a redraw request must not reach
// its wake-up descriptor at all; while it lives, every request does.
TEST(RedrawNotifier, WakesTheShellOnlyWhileItLives) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto life = std::make_shared<ShellLife>();
  life->wake_fd = fd;
  const Notifier notify = request_redraw_notifier(life);
  const auto requests = [&] {
    eventfd_t count = 0;
    return ::eventfd_read(fd, &count) == 0 ? count : 0;
  };

  std::vector<std::thread> threads;
  const auto notify_from_threads = [&] {
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int j = 0; j < 100; ++j) notify();
      });
    for (auto& t : threads) t.join();
    threads.clear();
  };
  notify_from_threads();
  EXPECT_EQ(requests(), 0u);

  {
    std::lock_guard lock(life->mutex);
    life->alive = true;
  }
  notify_from_threads();
  EXPECT_EQ(requests(), 400u);
  ::close(fd);
}

}  // namespace
}  // namespace qx_host::window
