#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "window/window_shell.hpp"

namespace qx_host::window {
namespace {

// The background thread outlives the shell: once the shell has gone, a redraw request must not reach
// GLFW at all. Without glfwInit, any GLFW call records GLFW_NOT_INITIALIZED, which shows whether one
// was made.
TEST(RedrawNotifier, ReachesGlfwOnlyWhileTheShellLives) {
  auto life = std::make_shared<ShellLife>();
  const Notifier notify = request_redraw_notifier(life);
  (void)glfwGetError(nullptr);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) notify();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(glfwGetError(nullptr), GLFW_NO_ERROR);

  {
    std::lock_guard lock(life->mutex);
    life->alive = true;
  }
  notify();
  EXPECT_EQ(glfwGetError(nullptr), GLFW_NOT_INITIALIZED);
}

}  // namespace
}  // namespace qx_host::window
