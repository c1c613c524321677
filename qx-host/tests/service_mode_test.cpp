// service_main against a scripted service manager: the reports in order, the log lines, the handler.

#include "service/service_mode.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace qx_host::service {
namespace {

using platform::ReportedState;
using platform::StatusReport;

class FakeHost final : public platform::ServiceHost {
 public:
  bool register_fails = false;
  bool running_fails = false;
  platform::ControlHandler handler;
  std::vector<StatusReport> reports;

  base::Result<void> register_handler(platform::ControlHandler h) override {
    if (register_fails) return base::io_fail(base::IoKind::NotConnected, "no manager");
    handler = std::move(h);
    return {};
  }
  base::Result<void> set_status(const StatusReport& report) override {
    reports.push_back(report);
    if (running_fails && report.state == ReportedState::Running) return base::io_fail(base::IoKind::Other, "lost");
    return {};
  }
};

struct Parts {
  FakeHost host;
  int hosts_run = 0;
  bool token_seen_cancelled = false;
  ServiceParts parts;

  Parts() {
    parts.data_dir = [] { return std::filesystem::path("/nowhere"); };
    parts.install_logger = [](const std::filesystem::path&) {};
    parts.read_record = []() -> TextResult<DeviceRecord> { return DeviceRecord{{"r:1", "fp"}, "dev", {}}; };
    parts.own_exe = []() -> base::Result<std::filesystem::path> { return std::filesystem::path("/opt/x"); };
    // The manager sends Stop while the host runs; the loop ends once its token says so.
    parts.run_host = [this](std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                            std::chrono::milliseconds limit) -> TextResult<void> {
      ++hosts_run;
      EXPECT_EQ(limit, std::chrono::seconds(5));
      EXPECT_TRUE(std::holds_alternative<mode::Registered>(shared->mode));
      EXPECT_EQ(host.handler(platform::SERVICE_CONTROL_STOP), platform::NO_ERROR);
      token_seen_cancelled = token.is_cancelled();
      return {};
    };
  }
};

const StatusReport RUNNING{ReportedState::Running, true, 0, 0, {}};
const StatusReport STOPPING{ReportedState::Stopping, false, 0, 0, std::chrono::milliseconds(10'000)};
const StatusReport STOPPED_OK{ReportedState::Stopped, false, 0, 0, {}};
const StatusReport STOPPED_FAILED{ReportedState::Stopped, false, 1066, 1, {}};

TEST(ServiceMain, AStopEndsTheLoopAndTheServiceStopsCleanly) {
  Parts p;
  base::log::ScopedCapture log;
  service_main(p.host, p.parts);
  EXPECT_EQ(p.hosts_run, 1);
  EXPECT_TRUE(p.token_seen_cancelled);
  EXPECT_EQ(p.host.reports, (std::vector<StatusReport>{RUNNING, STOPPING, STOPPED_OK}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(ServiceMain, SetupFailuresStopWithTheSpecificCodeAfterRunning) {
  struct Case {
    const char* name;
    std::function<void(ServiceParts&)> arrange;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"missing record",
       [](ServiceParts& s) {
         s.read_record = []() -> TextResult<DeviceRecord> {
           return text_error("/var/lib/Vantreska/device.toml: No such file or directory (os error 2)");
         };
       },
       "오류로 끝남: /var/lib/Vantreska/device.toml: No such file or directory (os error 2)"},
      {"own path",
       [](ServiceParts& s) {
         s.own_exe = []() -> base::Result<std::filesystem::path> {
           return base::io_fail(base::IoKind::NotFound, "no exe");
         };
       },
       "오류로 끝남: no exe"},
      {"runtime",
       [](ServiceParts& s) {
         s.run_host = [](std::shared_ptr<HostShared>, rt::CancellationToken, std::chrono::milliseconds) {
           return TextResult<void>(text_error("no threads"));
         };
       },
       "오류로 끝남: no threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    c.arrange(p.parts);
    base::log::ScopedCapture log;
    service_main(p.host, p.parts);
    EXPECT_EQ(p.host.reports, (std::vector<StatusReport>{RUNNING, STOPPING, STOPPED_FAILED}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::log::Level::Error);
    EXPECT_EQ(lines[0].target, "qx_host::service");
    EXPECT_EQ(lines[0].message, c.logged);
  }
}

TEST(ServiceMain, NoHandlerNoReportAndALostRunningReportEndsIt) {
  {
    Parts p;
    p.host.register_fails = true;
    base::log::ScopedCapture log;
    service_main(p.host, p.parts);
    EXPECT_TRUE(p.host.reports.empty());
    EXPECT_EQ(p.hosts_run, 0);
    EXPECT_TRUE(log.contains("서비스 오류: no manager"));
  }
  {
    Parts p;
    p.host.running_fails = true;
    base::log::ScopedCapture log;
    service_main(p.host, p.parts);
    EXPECT_EQ(p.host.reports, std::vector<StatusReport>{RUNNING});
    EXPECT_EQ(p.hosts_run, 0);
    EXPECT_TRUE(log.contains("서비스 오류: lost"));
  }
}

TEST(ServiceControlHandler, StopAndShutdownCancelOthersAreNotImplemented) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool cancels;
  };
  for (const auto& c : std::vector<Case>{{1, 0, true},
                                         {5, 0, true},
                                         {4, 0, false},
                                         {2, 120, false},
                                         {3, 120, false},
                                         {6, 120, false},
                                         {14, 120, false},
                                         {0xFFFF, 120, false}}) {
    rt::CancellationToken token;
    EXPECT_EQ(service_control_handler(c.control, token), c.answer) << c.control;
    EXPECT_EQ(token.is_cancelled(), c.cancels) << c.control;
  }
}

}  // namespace
}  // namespace qx_host::service
