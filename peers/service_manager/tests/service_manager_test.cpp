// The systemd backend against the stand-in manager: the unit file it writes is read back into the same
// command line, start and stop go through NOTIFY_SOCKET and SIGTERM, a failing service is restarted,
// and systemctl's refusals come back with their text.

#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ServiceState;

// A service that says READY, waits for SIGTERM and says STOPPING; with "fail" it ends with status 3.
constexpr std::string_view SERVICE_SCRIPT = R"(import os, signal, socket, sys, time
def notify(text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.connect(os.environ['NOTIFY_SOCKET'])
    s.send(text.encode())
if sys.argv[1] == 'fail':
    sys.exit(3)
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
notify('READY=1')
while not stop:
    time.sleep(0.01)
notify('STOPPING=1')
)";

struct Rig {
  vtest::TempDir dir{"vantreska-sm"};
  fs::path units = dir / "units";
  fs::path script_dir = dir / "Program Files 100% \"x\"";
  std::string socket = (dir / "sm.sock").string();
  std::string log = (dir / "events.log").string();
  std::optional<vtest::Child> manager;
  platform::SystemdServiceControl control{platform::SystemdSettings{SERVICE_MANAGER_PROGRAM, units, true}};

  Rig() {
    fs::create_directories(units);
    fs::create_directories(script_dir);
    vtest::write_file(script_dir / "svc.py", SERVICE_SCRIPT, 0644);
    manager.emplace(std::vector<std::string>{SERVICE_MANAGER_PROGRAM, "--serve", socket, "--unit-dir", units.string(),
                                             "--time-scale", "0.01", "--log", log});
    EXPECT_TRUE(manager->wait_for_line("listening"));
    ::setenv("VANTRESKA_SERVICE_MANAGER", socket.c_str(), 1);
  }
  ~Rig() { ::unsetenv("VANTRESKA_SERVICE_MANAGER"); }

  platform::ServiceRecord record(std::string mode) const {
    return platform::ServiceRecord{"Demo",
                                   "Demo",
                                   "demo",
                                   {"/usr/bin/python3", (script_dir / "svc.py").string(), std::move(mode)},
                                   std::chrono::seconds(5)};
  }
  bool reaches(ServiceState wanted) {
    return vtest::eventually([&] {
      const auto s = control.query("Demo");
      return s && *s == wanted;
    });
  }
};

TEST(StandInManager, WrittenStartedStoppedDeleted) {
  Rig rig;
  EXPECT_FALSE(rig.control.service_exists("Demo"));
  ASSERT_TRUE(rig.control.write_service(rig.record("serve")));
  EXPECT_TRUE(rig.control.service_exists("Demo"));
  EXPECT_EQ(rig.control.query("Demo"), ServiceState::Stopped);
  ASSERT_TRUE(rig.control.start("Demo"));
  // Running means READY=1 came from the program started with the command line as written.
  ASSERT_TRUE(rig.reaches(ServiceState::Running)) << vtest::read_file(rig.log);
  ASSERT_TRUE(rig.control.stop("Demo"));
  ASSERT_TRUE(rig.reaches(ServiceState::Stopped)) << vtest::read_file(rig.log);
  EXPECT_EQ(vtest::read_file(rig.log),
            "demo.service started\ndemo.service notify READY=1\ndemo.service notify STOPPING=1\n"
            "demo.service exited 0\n");
  ASSERT_TRUE(rig.control.delete_service("Demo"));
  EXPECT_FALSE(rig.control.service_exists("Demo"));
  EXPECT_FALSE(fs::exists(rig.units / "demo.service"));
}

TEST(StandInManager, AFailedRunIsRestartedAfterTheDelay) {
  Rig rig;
  ASSERT_TRUE(rig.control.write_service(rig.record("fail")));
  ASSERT_TRUE(rig.control.start("Demo"));
  ASSERT_TRUE(vtest::eventually([&] {
    return vtest::read_file(rig.log).find("demo.service restart\ndemo.service started\ndemo.service exited 3\n") !=
           std::string::npos;
  })) << vtest::read_file(rig.log);
  ASSERT_TRUE(rig.control.stop("Demo"));
  EXPECT_TRUE(rig.reaches(ServiceState::Stopped));
}

TEST(StandInManager, RefusalsCarrySystemctlsText) {
  Rig rig;
  const auto started = rig.control.start("Demo");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "systemctl start --no-block demo.service: Failed to start demo.service: Unit demo.service not found. "
            "(exit status 5)");
}

}  // namespace
