// Service-mode launches: the helper runs as root in the console's X display, found through /proc from an
// Xvfb run as `nobody` with its own -auth file; without a display nothing starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include "helper_stub.hpp"
#include "platform/console_user.hpp"
#include "testing/child.hpp"

namespace agent::helper_link {
namespace {

std::vector<std::string> environ_of(pid_t pid) {
  const auto block = vtest::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] != '\0') continue;
    entries.push_back(block.substr(start, i - start));
    start = i + 1;
  }
  return entries;
}

std::string status_uid_line(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return line;
  }
  return {};
}

struct HelperConsoleTest : HelperStubFixture {
  base::Result<HelperProcess> launch(std::string program, std::optional<platform::ConsoleSession> session) {
    return run_launch(io, launch_helper_in_console_session(std::move(program), HelperLaunchTimings{5s, 10ms},
                                                           std::move(session), spot()));
  }
};

TEST_F(HelperConsoleTest, TheHelperGetsTheConsoleDisplayAndItsAuthority) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  vtest::Child xvfb({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "Xvfb", "-displayfd", "1",
                     "-noreset", "-nolisten", "tcp", "-auth", "/dev/null", "-screen", "0", "64x64x24"});
  const auto display = vtest::xvfb_display(xvfb);
  ASSERT_TRUE(display) << display.error();
  const auto locator = platform::x_display_locator(*display);
  const ConsoleLauncher launcher(echo_stub(), locator);
  const auto session = locator->active_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server, xvfb.pid()) << "the display's server";
  const auto key = platform::console_session_key(*session);
  EXPECT_EQ(launcher.console_session(), key);

  auto launched = launch(echo_stub(), session);
  ASSERT_TRUE(launched) << launched.error().text;
  EXPECT_EQ(launched->console_session, key);
  const pid_t pid = read_pid(pid_file);
  const auto env = environ_of(pid);
  EXPECT_EQ(std::count(env.begin(), env.end(), "DISPLAY=" + *display), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "XAUTHORITY=/dev/null"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "VANTRESKA_CONSOLE_HELPER=1"), 1) << "it ends with its display";
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("DISPLAY="); }), 1);
  EXPECT_EQ(status_uid_line(pid).substr(0, 6), "Uid:\t0") << "root, as the service";

  launched->job.reset();
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(pid); }));
}

TEST_F(HelperConsoleTest, WithoutADisplayNothingStarts) {
  const auto nobody_serves = platform::x_display_locator(":" + std::to_string(900 + ::getpid() % 50));
  const ConsoleLauncher launcher(stub("exec sleep 30"), nobody_serves);
  EXPECT_EQ(launcher.console_session(), std::nullopt);
  auto launched = run_launch(io, launcher.launch());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, base::IoKind::NotFound);
  EXPECT_EQ(launched.error().text, "콘솔 세션이 없음(세션 전환 중일 수 있음)");
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "nothing was started";
}

TEST_F(HelperConsoleTest, AHelperThatEndsFirstGivesItsExitCode) {
  auto launched = launch(stub("exit 1"), platform::ConsoleSession{":77", std::nullopt, std::nullopt});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, base::IoKind::Other);
  EXPECT_EQ(launched.error().text, "도우미가 파이프에 붙지 않음 (도우미가 먼저 끝남: 종료 코드 1)");
  EXPECT_TRUE(vtest::eventually([&] { return process_gone(read_pid(pid_file)); }));
}

}  // namespace
}  // namespace agent::helper_link
