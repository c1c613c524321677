// The always-on road end to end: installation registers with the stand-in relay, the stand-in service
// manager starts the installed program as a service, it comes back after a failure, and removal takes
// everything away. The system folders are tmpfs in a private mount namespace.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/sas.hpp"
#include "peers/relay.hpp"
#include "platform/service_manager.hpp"
#include "qx_host/config.hpp"
#include "service/install.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace qx_host::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool in_own_mount_namespace() {
  std::error_code ec;
  const auto mine = fs::read_symlink("/proc/self/ns/mnt", ec);
  const auto parent = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt", ec);
  return !ec && mine != parent;
}

const std::vector<std::string> SYSTEM_FOLDERS{"/opt", "/var/lib", "/etc/systemd/system", "/usr/share/applications"};

TEST(ServiceRoad, InsideAPrivateMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  for (const auto& folder : SYSTEM_FOLDERS) {
    if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is missing";
  }
  const auto self = fs::read_symlink("/proc/self/exe");
  const auto r = vtest::run_process({"unshare", "--mount", "--propagation", "private", self.string(),
                                     "--gtest_filter=ServiceRoadInside.*", "--gtest_also_run_disabled_tests"},
                                    {}, std::chrono::seconds(100));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Manager {
  vtest::TempDir dir{"vantreska-manager"};
  std::string socket = (dir / "manager.sock").string();
  std::string log = (dir / "events.log").string();
  vtest::Child child{{SERVICE_MANAGER_PROGRAM, "--serve", socket, "--unit-dir", "/etc/systemd/system", "--time-scale",
                      "0.02", "--log", log}};

  std::string events() const { return vtest::read_file(log) + vtest::read_file(log + ".out"); }
  std::string show(const std::string& property) {
    const auto r = vtest::run_process({SERVICE_MANAGER_PROGRAM, "show", "-p", property, "vantreska.service"});
    return r.out;
  }
};

TEST(ServiceRoadInside, DISABLED_InstallServeRestartUninstall) {
  ASSERT_TRUE(in_own_mount_namespace());
  for (const auto& folder : SYSTEM_FOLDERS) ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755"), 0);

  Manager manager;
  ASSERT_TRUE(manager.child.wait_for_line("listening"));
  ::setenv("VANTRESKA_SERVICE_MANAGER", manager.socket.c_str(), 1);
  auto relay = peers::Relay::start({});
  ASSERT_TRUE(relay) << relay.error().text;
  const std::string code = (*relay)->issue_setup_code();

  platform::SystemdServiceControl services(platform::SystemdSettings{.systemctl = SERVICE_MANAGER_PROGRAM});
  // The machine's policy store stays untouched: this one lives in the private /var/lib.
  platform::FileRegistry registry(platform::RegistryFiles{"/var/lib/vantreska-test-registry/hklm.json",
                                                          "/var/lib/vantreska-test-registry/hkcu.json"});
  RegistrySasPolicy sas(registry);
  InstallSystem system{services, sas, register_on_own_runtime,
                       []() -> base::Result<fs::path> { return fs::path(VANTRESKA_EXE); }, InstallPaths::system()};
  const Config config{(*relay)->address(), (*relay)->fingerprint()};
  const auto installed = install_service(config, code, system);
  ASSERT_TRUE(installed) << installed.error() << manager.events();

  // What installation laid down.
  EXPECT_EQ(mode_of("/opt/Vantreska/vantreska"), 0755u);
  EXPECT_EQ(vtest::run_process({"cmp", "/opt/Vantreska/vantreska", VANTRESKA_EXE}).exit_code, 0);
  struct stat data{};
  ASSERT_EQ(::lstat("/var/lib/Vantreska", &data), 0);
  EXPECT_EQ(data.st_mode & 07777, 0700u);
  EXPECT_EQ(data.st_uid, 0u);
  EXPECT_EQ(mode_of("/var/lib/Vantreska/device.toml"), 0600u);
  EXPECT_EQ(vtest::read_file("/var/lib/Vantreska/sas_prev.json"), R"({"existed":false,"value":0})");
  EXPECT_EQ(registry.get_dword(platform::Hive::LocalMachine, agent::SAS_POLICY_KEY, agent::SAS_POLICY_VALUE), 1u);
  const auto toml = vtest::run_python(
      "import sys, tomllib\n"
      "d = tomllib.load(open('/var/lib/Vantreska/device.toml', 'rb'))\n"
      "print(d['server'], d['id'], len(bytes.fromhex(d['secret'])))\n");
  ASSERT_EQ(toml.exit_code, 0) << toml.err;
  const auto hosts = (*relay)->hosts();
  const auto registered = std::ranges::find_if(hosts, [](const peers::HostView& h) { return h.device.has_value(); });
  ASSERT_NE(registered, hosts.end());
  const std::string device = *registered->device;
  EXPECT_EQ(toml.out, config.server + " " + device + " 32\n");
  const auto verified =
      vtest::run_process({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/vantreska.service"});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(manager.show("UnitFileState"), "UnitFileState=enabled\n");
  EXPECT_NE(vtest::read_file("/usr/share/applications/vantreska-uninstall.desktop")
                .find("Exec=\"/opt/Vantreska/vantreska\" uninstall\n"),
            std::string::npos);

  // The service is up and the relay knows the PC online under its device id.
  EXPECT_EQ(manager.show("ActiveState"), "ActiveState=active\n");
  ASSERT_TRUE(vtest::eventually([&] {
    const auto now = (*relay)->hosts();
    return std::ranges::any_of(now, [&](const peers::HostView& h) { return h.device == device && h.online; });
  })) << manager.events();

  // SIGTERM: STOPPING, then a clean end.
  ASSERT_TRUE(services.stop("Vantreska"));
  ASSERT_TRUE(vtest::eventually([&] { return manager.show("ActiveState") == "ActiveState=inactive\n"; }))
      << manager.events();
  EXPECT_NE(vtest::read_file(manager.log)
                .find("vantreska.service notify READY=1\nvantreska.service notify STOPPING=1\n"
                      "vantreska.service exited 0\n"),
            std::string::npos)
      << manager.events();

  // Without its record the service fails with status 1 and is restarted after the unit's delay.
  fs::rename("/var/lib/Vantreska/device.toml", "/var/lib/device.toml");
  ASSERT_TRUE(services.start("Vantreska"));
  ASSERT_TRUE(vtest::eventually([&] { return manager.show("NRestarts") != "NRestarts=0\n"; })) << manager.events();
  EXPECT_NE(vtest::read_file(manager.log).find("vantreska.service exited 1\nvantreska.service restart\n"),
            std::string::npos)
      << manager.events();
  EXPECT_NE(vtest::read_file("/var/lib/Vantreska/agent.log")
                .find("오류로 끝남: /var/lib/Vantreska/device.toml: No such file or directory (os error 2)"),
            std::string::npos);
  fs::rename("/var/lib/device.toml", "/var/lib/Vantreska/device.toml");
  ASSERT_TRUE(vtest::eventually([&] { return manager.show("ActiveState") == "ActiveState=active\n"; }))
      << manager.events();

  // Removal: nothing is left, and a second removal succeeds too.
  const auto removed = uninstall_service(system);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(manager.show("LoadState"), "LoadState=not-found\n");
  EXPECT_EQ(registry.get_dword(platform::Hive::LocalMachine, agent::SAS_POLICY_KEY, agent::SAS_POLICY_VALUE),
            std::unexpected(platform::ERROR_FILE_NOT_FOUND))
      << "the policy as it was before";
  for (const auto* gone :
       {"/etc/systemd/system/vantreska.service", "/usr/share/applications/vantreska-uninstall.desktop",
        "/var/lib/Vantreska", "/opt/Vantreska"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_TRUE(uninstall_service(system));
}

TEST(ServiceByHand, WithoutTheManagerItEndsAtOnceWithStatusOne) {
  const auto r = vtest::run_process({"env", "-u", "NOTIFY_SOCKET", VANTRESKA_EXE, "service"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

}  // namespace
}  // namespace qx_host::service
