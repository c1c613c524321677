#include "platform/console_message.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "process_support.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

TEST(ConsoleMessageTest, CommandLines) {
  const std::string text = "-5 \"따옴표\"\n둘째 줄 \\n 'x' $(id) `id`";
  EXPECT_EQ(message_box_command(MessageBoxProgram::Zenity, "--help (원격 지원)", text),
            (MessageBoxCommand{"/usr/bin/zenity",
                               {"zenity", "--info", "--no-markup", "--title=--help (원격 지원)",
                                "--text=-5 \"따옴표\"\n둘째 줄 \\\\n 'x' $(id) `id`"},
                               ""}));
  EXPECT_EQ(message_box_command(MessageBoxProgram::Xmessage, "-title", text),
            (MessageBoxCommand{"/usr/bin/xmessage", {"xmessage", "-title", "-title", "-center", "-file", "-"}, text}));
}

std::optional<std::string> status_line(pid_t pid, std::string_view key) {
  const auto text = vtest::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ConsoleMessageTest, RunsAsTheConsoleUserWithItsDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  const ConsoleSession nobody{":9", 65534, std::nullopt};
  const auto pid = spawn_message_box(nobody, MessageBoxCommand{"/bin/sleep", {"sleep", "30"}, ""});
  ASSERT_TRUE(pid) << pid.error().text;
  // The uid changes right after fork; wait for exec so the check sees the program itself.
  EXPECT_TRUE(vtest::eventually([&] { return status_line(*pid, "Name") == "Name:\tsleep"; }));
  EXPECT_EQ(status_line(*pid, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  const auto env = vtest::read_file("/proc/" + std::to_string(*pid) + "/environ");
  EXPECT_NE(env.find(std::string("DISPLAY=:9\0", 11)), std::string::npos);
  ::kill(*pid, SIGTERM);
}

// As a real non-root process (this same test program under setpriv): no user change is tried, the box
// runs as the host itself with the console user's environment.
TEST(ConsoleMessageTest, WithoutRootTheBoxRunsAsItself) {
  if (::geteuid() == 0) {
    testing::expect_passes_as_nobody("ConsoleMessageTest.WithoutRootTheBoxRunsAsItself");
    return;
  }
  const auto pid =
      spawn_message_box(ConsoleSession{":9", 0, std::nullopt}, MessageBoxCommand{"/bin/sleep", {"sleep", "30"}, ""});
  ASSERT_TRUE(pid) << pid.error().text;
  EXPECT_TRUE(vtest::eventually([&] { return status_line(*pid, "Name") == "Name:\tsleep"; }));
  const auto me = std::to_string(::getuid());
  EXPECT_EQ(status_line(*pid, "Uid"), "Uid:\t" + me + "\t" + me + "\t" + me + "\t" + me);
  const auto env = vtest::read_file("/proc/" + std::to_string(*pid) + "/environ");
  EXPECT_NE(env.find(std::string("HOME=/root\0", 11)), std::string::npos);
  EXPECT_NE(env.find(std::string("DISPLAY=:9\0", 11)), std::string::npos);
  ::kill(*pid, SIGTERM);
}

TEST(ConsoleMessageTest, NobodyAtTheConsoleStartsNothing) {
  const auto none = spawn_message_box(ConsoleSession{":0", std::nullopt, std::nullopt},
                                      MessageBoxCommand{"/bin/sleep", {"sleep", "30"}, ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, base::IoKind::NotFound);
  EXPECT_EQ(none.error().text, NOBODY_AT_CONSOLE);
}

}  // namespace
}  // namespace platform
