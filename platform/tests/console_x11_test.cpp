// The console user of a real X display: Xvfb started as `nobody` is found through /proc.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/console_user.hpp"
#include "testing/child.hpp"

namespace platform {
namespace {

TEST(ConsoleX11Test, AnXServerOfItsOwnUserIsThatUsersConsole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  vtest::Child xvfb({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "Xvfb", "-displayfd", "1",
                     "-nolisten", "tcp", "-auth", "/dev/null", "-screen", "0", "64x64x24"});
  const auto display = vtest::xvfb_display(xvfb);
  ASSERT_TRUE(display) << display.error();

  const auto session = x_display_locator(*display)->active_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->display, *display);
  EXPECT_EQ(session->user, std::optional<uid_t>(65534));
  EXPECT_EQ(session->xauthority, std::optional<std::string>("/dev/null"));

  // Where the system was not booted with systemd there is no logind to ask: the display decides.
  if (!std::filesystem::exists("/run/systemd/system")) {
    const auto console = console_locator(*display)->active_session();
    ASSERT_TRUE(console);
    EXPECT_EQ(console->user, std::optional<uid_t>(65534));
  }

  EXPECT_FALSE(x_display_locator(":" + std::to_string(std::stoi(display->substr(1)) + 50))->active_session())
      << "a display nobody serves is no session";
}

}  // namespace
}  // namespace platform
