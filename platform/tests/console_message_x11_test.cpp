#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/console_message.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace platform {
namespace {

TEST(ConsoleMessageX11Test, TheBoxAppearsOnTheConsoleDisplay) {
  const auto program = installed_message_box_program();
  if (!program) GTEST_SKIP() << "neither zenity nor xmessage is installed";
  vtest::Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
  const auto display = vtest::xvfb_display(xvfb);
  ASSERT_TRUE(display) << display.error();
  const std::string title = "vtest-box-" + std::to_string(::getpid());
  const ConsoleSession me{*display, ::geteuid(), std::nullopt};
  const auto pid = spawn_message_box(me, message_box_command(*program, title, "-첫 줄 \"인용\"\n둘째 줄"));
  ASSERT_TRUE(pid) << pid.error().text;
  const bool shown = vtest::eventually([&] {
    const auto tree = vtest::run_process({"xwininfo", "-display", *display, "-root", "-tree"});
    return tree.out.find(title) != std::string::npos;
  });
  EXPECT_TRUE(shown);
  ::kill(*pid, SIGTERM);
}

}  // namespace
}  // namespace platform
