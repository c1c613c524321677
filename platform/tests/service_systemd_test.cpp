// The systemd side of the service manager: the unit file (checked by systemd-analyze verify), the
// state mapping, and the service's own side against a NOTIFY_SOCKET the test listens on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/service_manager.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

ServiceRecord record_for(const std::string& exe) {
  return ServiceRecord{
      "Vantreska", "Vantreska 상시 연결", "설명 100% 텍스트", {exe, "service"}, std::chrono::seconds(5)};
}

TEST(SystemdUnit, TheUnitText) {
  EXPECT_EQ(render_unit(record_for("/opt/Vantreska/vantreska")),
            "# 설명 100%% 텍스트\n"
            "[Unit]\n"
            "Description=Vantreska 상시 연결\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/Vantreska/vantreska\" \"service\"\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(unit_file_name("Vantreska"), "vantreska.service");
}

TEST(SystemdUnit, QuotingKeepsEveryWordAsItIs) {
  struct Case {
    std::string_view word;
    std::string_view quoted;
  };
  for (const auto& c : std::vector<Case>{{"plain", "\"plain\""},
                                         {"a b", "\"a b\""},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         {"back\\slash", "\"back\\\\slash\""},
                                         {"100%n", "\"100%%n\""},
                                         {"$HOME", "\"$$HOME\""}}) {
    EXPECT_EQ(systemd_quote(c.word), c.quoted) << c.word;
  }
}

// systemd's own reading of the unit: a path with a space and a '%' must reach ExecStart intact.
TEST(SystemdUnit, SystemdAnalyzeVerifyAcceptsIt) {
  vtest::TempDir dir;
  const fs::path folder = dir / "Program Files 100%";
  fs::create_directories(folder);
  fs::copy_file("/bin/true", folder / "vantreska");
  vtest::write_file(dir / "vantreska.service", render_unit(record_for((folder / "vantreska").string())), 0644);
  const auto r = vtest::run_process({"systemd-analyze", "verify", "--man=no", (dir / "vantreska.service").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(SystemdState, ActiveStates) {
  EXPECT_EQ(service_state_from_active("active"), ServiceState::Running);
  EXPECT_EQ(service_state_from_active("activating"), ServiceState::StartPending);
  EXPECT_EQ(service_state_from_active("reloading"), ServiceState::StartPending);
  EXPECT_EQ(service_state_from_active("deactivating"), ServiceState::StopPending);
  EXPECT_EQ(service_state_from_active("inactive"), ServiceState::Stopped);
  EXPECT_EQ(service_state_from_active("failed"), ServiceState::Stopped);
}

TEST(SystemdControl, OnlyRootMayManageServices) {
  SystemdServiceControl control(SystemdSettings{.elevated = false});
  EXPECT_EQ(control.open_manager(), std::unexpected(base::IoError::from_errno(EACCES)));
  EXPECT_EQ(control.open_manager().error().text, "Permission denied (os error 13)");
}

TEST(ServiceDispatcher, StartedByHandItFailsWithoutCallingMain) {
  ::unsetenv("NOTIFY_SOCKET");
  bool called = false;
  const auto r = run_service_dispatcher([&](ServiceHost&) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not started by the service manager: NOTIFY_SOCKET is not set");
  EXPECT_FALSE(called);
}

std::string receive(int fd) {
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ServiceDispatcher, ReadyThenSigtermIsStopThenStoppingAndTheExitStatus) {
  vtest::TempDir dir;
  const std::string path = (dir / "notify").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::vector<std::string> seen;
  std::atomic<std::uint32_t> control{0};  // the handler runs on the dispatcher's thread
  const auto r = run_service_dispatcher(
      [&](ServiceHost& host) {
        ASSERT_TRUE(host.register_handler([&](std::uint32_t c) {
          control.store(c);
          return NO_ERROR;
        }));
        ASSERT_TRUE(host.set_status(StatusReport{ReportedState::Running, true, 0, 0, {}}));
        seen.push_back(receive(fd));
        ::kill(::getpid(), SIGTERM);
        while (control.load() == 0) ::usleep(1000);
        ASSERT_TRUE(host.set_status(StatusReport{ReportedState::Stopping, false, 0, 0, {}}));
        seen.push_back(receive(fd));
        ASSERT_TRUE(host.set_status(StatusReport{ReportedState::Stopped, false, ERROR_SERVICE_SPECIFIC_ERROR, 1, {}}));
      },
      DispatcherSettings{path});
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exit_status, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_EQ(control.load(), SERVICE_CONTROL_STOP);
}

}  // namespace
}  // namespace platform
