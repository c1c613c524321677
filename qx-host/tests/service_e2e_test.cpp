// The always-on road end to end: installation registers with the stand-in relay, the stand-in service
// manager starts the installed program as a service, it comes back after a failure, and removal takes
// everything away. The system folders are tmpfs in a private mount namespace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/sas.hpp"
#include "service_road.hpp"

namespace qx_host::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using road::ServiceRoadTest;

TEST(ServiceRoad, InsideAPrivateMountNamespace) {
  road::expect_passes_inside_a_mount_namespace("ServiceRoadInside.*InstallServeRestartUninstall");
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using ServiceRoadInside = ServiceRoadTest;

TEST_F(ServiceRoadInside, DISABLED_InstallServeRestartUninstall) {
  const Config config = road_config();
  const auto installed = install_service(config, code, system);
  ASSERT_TRUE(installed) << installed.error() << manager->events();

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
  const auto registered = registered_device();
  ASSERT_TRUE(registered);
  const std::string device = *registered;
  EXPECT_EQ(toml.out, config.server + " " + device + " 32\n");
  const auto verified =
      vtest::run_process({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/vantreska.service"});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(manager->show("UnitFileState"), "UnitFileState=enabled\n");
  EXPECT_NE(vtest::read_file("/usr/share/applications/vantreska-uninstall.desktop")
                .find("Exec=\"/opt/Vantreska/vantreska\" uninstall\n"),
            std::string::npos);

  // The service is up and the relay knows the PC online under its device id.
  EXPECT_EQ(manager->show("ActiveState"), "ActiveState=active\n");
  ASSERT_TRUE(vtest::eventually([&] { return online(device); })) << manager->events();

  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());

  // Without its record the service fails with status 1 and is restarted after the unit's delay.
  fs::rename("/var/lib/Vantreska/device.toml", "/var/lib/device.toml");
  ASSERT_TRUE(services.start("Vantreska"));
  ASSERT_TRUE(vtest::eventually([&] { return manager->show("NRestarts") != "NRestarts=0\n"; })) << manager->events();
  EXPECT_NE(vtest::read_file(manager->log).find("vantreska.service exited 1\nvantreska.service restart\n"),
            std::string::npos)
      << manager->events();
  EXPECT_NE(vtest::read_file("/var/lib/Vantreska/agent.log")
                .find("오류로 끝남: /var/lib/Vantreska/device.toml: No such file or directory (os error 2)"),
            std::string::npos);
  fs::rename("/var/lib/device.toml", "/var/lib/Vantreska/device.toml");
  ASSERT_TRUE(vtest::eventually([&] { return manager->show("ActiveState") == "ActiveState=active\n"; }))
      << manager->events();

  // Removal: nothing is left, and a second removal succeeds too.
  const auto removed = uninstall_service(system);
  ASSERT_TRUE(removed) << removed.error();
  expect_nothing_installed();
  EXPECT_EQ(registry.get_dword(platform::Hive::LocalMachine, agent::SAS_POLICY_KEY, agent::SAS_POLICY_VALUE),
            std::unexpected(platform::ERROR_FILE_NOT_FOUND))
      << "the policy as it was before";
  EXPECT_TRUE(uninstall_service(system));
}

// The names in /opt besides the program folder: what was moved aside.
std::vector<fs::path> moved_aside() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator("/opt")) {
    if (e.path().filename() != "Vantreska") found.push_back(e.path());
  }
  return found;
}

TEST(ServiceRoad, TheProgramFolderIsRootsWhateverWasThere) {
  road::expect_passes_inside_a_mount_namespace("ServiceRoadInside.*ProgramFolder*");
}

// Under umask 000, over a folder another user prepared and over a link: the service runs root's
// program from root's folder, and what was there is moved aside untouched.
TEST_F(ServiceRoadInside, DISABLED_TheProgramFolderIsRootsWhateverWasThere) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"another user's folder open to all",
       [] {
         fs::create_directory("/opt/Vantreska");
         vtest::write_file("/opt/Vantreska/vantreska", "#!/bin/sh\nexec /bin/false\n", 0755);
         ASSERT_EQ(::chown("/opt/Vantreska", 65534, 65534), 0);
         ASSERT_EQ(::chmod("/opt/Vantreska", 0777), 0);
       }},
      {"a link to another user's folder",
       [] {
         fs::create_directory("/opt/theirs");
         ASSERT_EQ(::chown("/opt/theirs", 65534, 65534), 0);
         ASSERT_EQ(::chmod("/opt/theirs", 0777), 0);
         fs::create_directory_symlink("/opt/theirs", "/opt/Vantreska");
       }},
  };
  vtest::ScopedUmask open_to_all(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const auto installed = install_service(road_config(), relay->issue_setup_code(), system);
    ASSERT_TRUE(installed) << installed.error() << manager->events();
    EXPECT_EQ(vtest::file_owner("/opt/Vantreska"), (vtest::FileOwner{true, 0755, 0, 0}));
    EXPECT_EQ(vtest::file_owner("/opt/Vantreska/vantreska"), (vtest::FileOwner{false, 0755, 0, 0}));
    EXPECT_EQ(vtest::run_process({"cmp", "/opt/Vantreska/vantreska", VANTRESKA_EXE}).exit_code, 0);
    EXPECT_EQ(manager->show("ActiveState"), "ActiveState=active\n");
    const auto aside = moved_aside();
    ASSERT_EQ(aside.size(), fs::exists("/opt/theirs") ? 2u : 1u);
    for (const auto& p : aside) {
      if (p == "/opt/theirs") {
        EXPECT_EQ(vtest::file_owner(p), (vtest::FileOwner{true, 0777, 65534, 65534}));
        EXPECT_TRUE(fs::is_empty(p));
      } else if (fs::is_symlink(p)) {
        EXPECT_EQ(fs::read_symlink(p), "/opt/theirs");
      } else {
        EXPECT_EQ(vtest::read_file(p / "vantreska"), "#!/bin/sh\nexec /bin/false\n");
      }
    }
    ASSERT_TRUE(uninstall_service(system));
    for (const auto& p : aside) fs::remove_all(p);
  }
}

TEST(ServiceRoad, RemovalAsksTheManagerNothingAboutAUnitWhoseFileIsGone) {
  road::expect_passes_inside_a_mount_namespace("ServiceRoadInside.*UnitWhoseFileIsGone");
}

// A removal cut short after the unit file went, before the manager reloaded: the manager still has the
// unit loaded and refuses to disable a unit file that is not there. Removing again succeeds, twice.
TEST_F(ServiceRoadInside, DISABLED_RemovalAsksTheManagerNothingAboutAUnitWhoseFileIsGone) {
  const auto installed = install_service(road_config(), code, system);
  ASSERT_TRUE(installed) << installed.error() << manager->events();
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
  fs::remove("/etc/systemd/system/vantreska.service");
  ASSERT_EQ(manager->show("LoadState"), "LoadState=loaded\n");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto removed = uninstall_service(system);
    EXPECT_TRUE(removed) << attempt << ": " << removed.error();
  }
  for (const auto* gone :
       {"/usr/share/applications/vantreska-uninstall.desktop", "/var/lib/Vantreska", "/opt/Vantreska"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
}

TEST(ServiceByHand, WithoutTheManagerItEndsAtOnceWithStatusOne) {
  const auto r = vtest::run_process({"env", "-u", "NOTIFY_SOCKET", VANTRESKA_EXE, "service"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

}  // namespace
}  // namespace qx_host::service
