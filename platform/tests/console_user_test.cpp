// The console user: finding it among processes (fakes), the fresh environment, the refusals, and a real
// drop to `nobody` while the child waits for its resume.

#include "platform/console_user.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "console_scan.hpp"
#include "process_support.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;

std::string env_block(std::initializer_list<std::string_view> entries) {
  std::string block;
  for (auto e : entries) {
    block.append(e);
    block.push_back('\0');
  }
  return block;
}

TEST(ConsoleScanTest, EnvironmentDisplaysAndServers) {
  const auto block = env_block({"A=1", "DISPLAY=:1", "DISPLAYX=:9", "XAUTHORITY=/home/u/.Xauthority"});
  EXPECT_EQ(environ_value(block, "DISPLAY"), ":1");
  EXPECT_EQ(environ_value(block, "XAUTHORITY"), "/home/u/.Xauthority");
  EXPECT_EQ(environ_value(block, "DISPLA"), std::nullopt);
  EXPECT_EQ(environ_value("", "A"), std::nullopt);

  const std::pair<std::string_view, std::optional<int>> displays[] = {
      {":0", 0},           {":12.0", 12},       {"unix:3", 3},        {"host:1", std::nullopt},
      {":", std::nullopt}, {"0", std::nullopt}, {":1x", std::nullopt}};
  for (const auto& [name, number] : displays) EXPECT_EQ(local_display_number(name), number) << name;

  EXPECT_EQ(server_display({"/usr/bin/Xvfb", ":87", "-auth", "/tmp/a"}), ":87");
  EXPECT_EQ(server_display({"/usr/lib/xorg/Xorg", "-nolisten", "tcp", ":0", "vt7"}), ":0");
  EXPECT_EQ(server_display({"/usr/bin/xterm", ":0"}), std::nullopt);
  EXPECT_EQ(server_display({}), std::nullopt);

  EXPECT_EQ(status_real_uid("Name:\tsh\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\nGid:\t100\n"), 1000u);
  EXPECT_EQ(status_real_uid("Name:\tsh\n"), std::nullopt);

  EXPECT_EQ(parse_x_lock("      4321\n"), 4321);
  EXPECT_EQ(parse_x_lock("4321"), 4321);
  for (std::string_view bad : {"", "\n", "x12\n", "12 3\n", "0\n", "-5\n"})
    EXPECT_EQ(parse_x_lock(bad), std::nullopt) << bad;
}

TEST(ConsoleScanTest, WhoIsAtTheConsole) {
  const ProcessView xorg_root{100, 0, "", {"/usr/lib/xorg/Xorg", ":0", "-auth", "/var/run/lightdm/root/:0"}};
  const ProcessView greeter{150, 0, env_block({"DISPLAY=:0"}), {"lightdm-greeter"}};
  const ProcessView desktop{200, 1000, env_block({"DISPLAY=:0.0", "XAUTHORITY=/home/kim/.Xauthority"}), {"xfce4"}};
  const ProcessView later{300, 1001, env_block({"DISPLAY=:0"}), {"xterm"}};
  const ProcessView other_display{210, 1002, env_block({"DISPLAY=:5"}), {"xterm"}};
  const ProcessView xvfb_nobody{400, NOBODY, "", {"Xvfb", ":87", "-auth", "/tmp/xauth"}};
  const ProcessView chosen_display{500, NOBODY, "", {"Xvfb", "-displayfd", "3", "-auth", "/tmp/other"}};

  struct Case {
    std::string name;
    std::vector<ProcessView> processes;
    std::string display;
    std::optional<uid_t> user;  // when a session is found
    std::optional<std::string> xauthority;
    bool session = true;
    DisplayFiles files = {};
  };
  const std::vector<Case> cases = {
      {"the oldest non-root client", {later, xorg_root, greeter, desktop}, ":0", 1000, "/home/kim/.Xauthority"},
      {"a login screen: nobody", {xorg_root, greeter}, ":0", std::nullopt, std::nullopt},
      {"root clients only", {greeter}, ":0", std::nullopt, std::nullopt},
      {"a server of its own user", {xvfb_nobody}, ":87", NOBODY, "/tmp/xauth"},
      {"the server's user before an older process of another user that names the display",
       {xvfb_nobody, ProcessView{50, 1003, env_block({"DISPLAY=:87", "XAUTHORITY=/home/eve/x"}), {"sh"}},
        ProcessView{450, NOBODY, env_block({"DISPLAY=:87", "XAUTHORITY=/tmp/client"}), {"xterm"}}},
       ":87",
       NOBODY,
       "/tmp/client"},
      {"the server named by the lock file", {chosen_display, xvfb_nobody}, ":3", NOBODY, "/tmp/other", true, {500, {}}},
      {"a lock file of a process that has gone", {greeter}, ":3", std::nullopt, std::nullopt, false, {999, {}}},
      {"an unnamed server of the socket's owner",
       {xorg_root, chosen_display},
       ":4",
       NOBODY,
       "/tmp/other",
       true,
       {std::nullopt, NOBODY}},
      {"only the socket's owner", {greeter}, ":4", 1000, std::nullopt, true, {std::nullopt, 1000}},
      {"a root socket without clients of a user", {greeter}, ":4", std::nullopt, std::nullopt, true, {std::nullopt, 0}},
      {"nothing on that display", {other_display, xorg_root}, ":1", std::nullopt, std::nullopt, false},
      {"no display at all", {}, ":0", std::nullopt, std::nullopt, false},
      {"a remote display is never the console", {desktop}, "host:0", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto session = choose_console(c.processes, c.display, c.files);
    ASSERT_EQ(session.has_value(), c.session) << c.name;
    if (!session) continue;
    EXPECT_EQ(session->display, c.display) << c.name;
    EXPECT_EQ(session->user, c.user) << c.name;
    EXPECT_EQ(session->xauthority, c.xauthority) << c.name;
  }
}

TEST(ConsoleScanTest, LogindsActiveSession) {
  const ConsoleSession x_view{":0", 1000, "/home/kim/.Xauthority"};
  struct Case {
    std::string name;
    SeatSession seat;
    std::optional<ConsoleSession> x_view;
    ConsoleSession expected;
  };
  const std::vector<Case> cases = {
      {"a user's X11 session", {1000, "user", ":0"}, x_view, {":0", 1000, "/home/kim/.Xauthority"}},
      {"root's own X11 session", {0, "user", ":3"}, std::nullopt, {":3", 0, std::nullopt}},
      {"a Wayland session names no display", {1000, "user", ""}, x_view, {":9", 1000, "/home/kim/.Xauthority"}},
      {"the display's clients are someone else's", {1001, "user", ":0"}, x_view, {":0", 1001, std::nullopt}},
      {"a login screen", {107, "greeter", ":0"}, x_view, {":0", std::nullopt, std::nullopt}},
      {"a lock screen", {107, "lock-screen", ""}, std::nullopt, {":9", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto session = console_from_seat(c.seat, ":9", c.x_view);
    EXPECT_EQ(session.display, c.expected.display) << c.name;
    EXPECT_EQ(session.user, c.expected.user) << c.name;
    EXPECT_EQ(session.xauthority, c.expected.xauthority) << c.name;
  }
}

TEST(ConsoleScanTest, TheSessionKnowsItsServerAndItsLogin) {
  const ProcessView xorg_root{100, 0, "", {"/usr/lib/xorg/Xorg", ":0", "-auth", "/var/run/lightdm/root/:0"}};
  const ProcessView desktop{200, 1000, env_block({"DISPLAY=:0", "XAUTHORITY=/home/kim/.Xauthority"}), {"xfce4"}};
  const auto scanned = choose_console({desktop, xorg_root}, ":0");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->server, 100);
  const ProcessView unnamed{500, NOBODY, "", {"Xvfb", "-displayfd", "3"}};
  EXPECT_EQ(choose_console({unnamed}, ":3", {500, {}})->server, 500) << "the lock file's";
  EXPECT_EQ(choose_console({desktop}, ":0")->server, std::nullopt) << "no server seen";

  const auto seated = console_from_seat({1000, "user", ":0", "c7"}, ":9", scanned);
  EXPECT_EQ(seated.login, "c7");
  EXPECT_EQ(seated.server, 100);
  EXPECT_EQ(console_from_seat({107, "greeter", ":0", "c6"}, ":9", scanned).server, 100) << "whoever is at it";
}

TEST(ConsoleScanTest, ANewLoginOrServerOnTheSameDisplayIsAnotherSession) {
  const ConsoleSession kim{":0", 1000, "/home/kim/.Xauthority", 100, "c7"};
  auto same = kim;
  same.display = ":0.0";
  same.xauthority = "/run/user/1000/gdm/Xauthority";
  EXPECT_EQ(console_session_key(same), console_session_key(kim)) << "the same display, server and login";
  auto relogin = kim;
  relogin.login = "c8";
  auto restarted = kim;
  restarted.server = 4321;
  auto greeter = kim;
  greeter.user.reset();
  auto other_display = kim;
  other_display.display = ":1";
  for (const auto& other : {relogin, restarted, greeter, other_display}) {
    EXPECT_NE(console_session_key(other), console_session_key(kim)) << other.display << " " << other.login;
  }
}

TEST(ConsoleUserTest, TheLowestXSocketsDisplay) {
  vtest::TempDir sockets;
  std::vector<OwnedFd> bound;
  for (const char* name : {"X7", "X2", "Xfoo", "X-1"}) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto path = (sockets / name).string();
    std::copy(path.begin(), path.end(), a.sun_path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    bound.push_back(std::move(fd));
  }
  vtest::write_file(sockets / "X1", "not a socket");
  EXPECT_EQ(lowest_x_display(sockets.path()), ":2");
  EXPECT_EQ(lowest_x_display(sockets / "missing"), std::nullopt);
}

TEST(ConsoleUserTest, FreshEnvironmentFromThePasswdEntry) {
  const UserRecord kim{1000, 100, "kim", "/home/kim", "/bin/bash"};
  const ConsoleSession session{":0", 1000, "/home/kim/.Xauthority"};
  const auto exists = [](const std::string& path) { return path == "/run/user/1000" || path == "/run/user/1000/bus"; };
  EXPECT_EQ(console_user_environment(kim, session, {"ko_KR.UTF-8", exists}),
            (std::vector<std::string>{"HOME=/home/kim", "USER=kim", "LOGNAME=kim", "SHELL=/bin/bash",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:0",
                                      "XAUTHORITY=/home/kim/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "LANG=ko_KR.UTF-8"}));
  const auto nothing = [](const std::string&) { return false; };
  EXPECT_EQ(console_user_environment(kim, ConsoleSession{":1", 1000, std::nullopt}, {std::nullopt, nothing}),
            (std::vector<std::string>{"HOME=/home/kim", "USER=kim", "LOGNAME=kim", "SHELL=/bin/bash",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:1"}));
}

TEST(ConsoleUserTest, RefusalsCreateNothing) {
  const ConsoleSession nobody_on{":0", NOBODY, std::nullopt};
  const auto not_root = spawn_as_console_user(nobody_on, "/bin/sh", {"sh", "-s"}, 1000);
  ASSERT_FALSE(not_root);
  EXPECT_EQ(not_root.error().kind, base::IoKind::Other);
  EXPECT_EQ(not_root.error().text, "사용자 토큰을 얻지 못함(WTSQueryUserToken): Operation not permitted (os error 1)");

  const ConsoleSession login_screen{":0", std::nullopt, std::nullopt};
  const auto nobody = spawn_as_console_user(login_screen, "/bin/sh", {"sh", "-s"}, 0);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, base::IoKind::NotFound);
  EXPECT_EQ(nobody.error().text, NOBODY_AT_CONSOLE);
}

// As a real non-root process: this same test program under setpriv.
TEST(ConsoleUserTest, WithoutRootTheTokenStepFails) {
  if (::geteuid() == 0) {
    expect_passes_as_nobody("ConsoleUserTest.WithoutRootTheTokenStepFails");
    return;
  }
  const auto refused =
      spawn_as_console_user(ConsoleSession{":0", NOBODY, std::nullopt}, "/bin/sh", {"sh", "-c", "true"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::IoKind::Other);
  EXPECT_EQ(refused.error().text, "사용자 토큰을 얻지 못함(WTSQueryUserToken): Operation not permitted (os error 1)");
}

TEST(ConsoleUserTest, TheChildIsTheUserBeforeItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  vtest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto marker = dir / "ran";
  const ConsoleSession session{":87", NOBODY, "/tmp/xauth-test"};
  auto child = spawn_as_console_user(
      session, "/bin/sh",
      {"sh", "-c", "touch '" + marker.string() + "'; id -u; id -G; pwd; env | sort; ls /proc/self/fd"});
  ASSERT_TRUE(child) << child.error().text;

  // The drop happens in the child after the fork returned here; it then waits for the go byte.
  const auto status_path = "/proc/" + std::to_string(child->pid()) + "/status";
  std::string status;
  EXPECT_TRUE(vtest::eventually([&] {
    status = vtest::read_file(status_path);
    return status.find("Uid:\t65534\t65534\t65534\t65534\n") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find("Gid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Groups:\t65534 \n"), std::string::npos) << status;
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing runs before the resume";

  ASSERT_TRUE(child->resume());
  const auto out = read_all(child->take_stdout());
  EXPECT_TRUE(std::filesystem::exists(marker));
  const auto here = std::filesystem::current_path().string();
  std::string env = "DISPLAY=:87\nHOME=/nonexistent\n";
  if (const char* lang = std::getenv("LANG")) env += std::string("LANG=") + lang + "\n";
  env += "LOGNAME=nobody\nPATH=/usr/local/bin:/usr/bin:/bin\nPWD=" + here + "\nSHELL=/usr/sbin/nologin\nUSER=nobody\n" +
         "XAUTHORITY=/tmp/xauth-test\n";
  EXPECT_EQ(out, "65534\n65534\n" + here + "\n" + env + "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace platform::testing
