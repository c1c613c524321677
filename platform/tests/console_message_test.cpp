#include "platform/console_message.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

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

TEST(ConsoleMessageTest, ActiveUserFromLogindState) {
  vtest::TempDir run;
  fs::create_directories(run / "seats");
  fs::create_directories(run / "sessions");
  vtest::write_file(run / "seats" / "seat0", "# managed by logind\nACTIVE=c2\nACTIVE_UID=0\n");
  vtest::write_file(run / "sessions" / "c2", "UID=0\nUSER=root\nTYPE=x11\nDISPLAY=:3\n");
  const auto user = active_console_user(run.path(), run / "no-sockets");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->name, "root");
  EXPECT_EQ(user->display, ":3");

  // A session without a display (Wayland, a text console) or a name that leaves the folder names nobody.
  vtest::write_file(run / "sessions" / "c2", "UID=0\nTYPE=wayland\n");
  EXPECT_FALSE(active_console_user(run.path(), run / "no-sockets"));
  vtest::write_file(run / "seats" / "seat0", "ACTIVE=../sessions/c2\n");
  EXPECT_FALSE(active_console_user(run.path(), run / "no-sockets"));
}

TEST(ConsoleMessageTest, WithoutLogindTheLowestXSocketsOwner) {
  vtest::TempDir sockets;
  std::vector<int> fds;
  for (const char* name : {"X7", "X2", "Xfoo"}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto path = (sockets / name).string();
    std::copy(path.begin(), path.end(), a.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  vtest::write_file(sockets / "X1", "not a socket");
  const auto user = active_console_user(sockets / "no-logind", sockets.path());
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->display, ":2");
  EXPECT_EQ(user->uid, ::geteuid());
}

std::optional<std::string> status_line(pid_t pid, std::string_view key) {
  const auto text = vtest::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ConsoleMessageTest, RunsAsTheConsoleUserWithItsDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  const ConsoleUser nobody{65534, 65534, "nobody", "/nonexistent", ":9", std::nullopt};
  const auto pid = spawn_message_box(nobody, MessageBoxCommand{"/bin/sleep", {"sleep", "30"}, ""});
  ASSERT_TRUE(pid) << pid.error().text;
  // The uid changes right after fork; wait for exec so the check sees the program itself.
  EXPECT_TRUE(vtest::eventually([&] { return status_line(*pid, "Name") == "Name:\tsleep"; }));
  EXPECT_EQ(status_line(*pid, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  const auto env = vtest::read_file("/proc/" + std::to_string(*pid) + "/environ");
  EXPECT_NE(env.find(std::string("DISPLAY=:9\0", 11)), std::string::npos);
  ::kill(*pid, SIGTERM);
}

}  // namespace
}  // namespace platform
