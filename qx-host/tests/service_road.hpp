#pragma once

// What the always-on road's tests share: a private mount namespace with tmpfs over the system folders, the
// stand-in service manager serving them, and the stand-in relay to install against. A test outside the
// namespace runs its own program again inside one, for the tests that do the work.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/relay.hpp"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"
#include "qx_host/config.hpp"
#include "service/install.hpp"
#include "service/sas.hpp"
#include "system_folder_mounts.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/temp_dir.hpp"

namespace qx_host::service::road {

namespace fs = std::filesystem;

// This program again under `unshare --mount`, running the disabled tests that `filter` names; one must pass.
inline void expect_passes_inside_a_mount_namespace(const std::string& filter) {
  test::expect_passes_over_system_folders(filter, std::chrono::seconds(100));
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

// Inside the namespace: tmpfs over the system folders, the manager serving them and a relay with a code.
class ServiceRoadTest : public ::testing::Test {
 protected:
  std::optional<Manager> manager;
  std::unique_ptr<peers::Relay> relay;
  std::string code;
  platform::SystemdServiceControl services{platform::SystemdSettings{.systemctl = SERVICE_MANAGER_PROGRAM}};
  // The machine's policy store stays untouched: this one lives in the private /var/lib.
  platform::FileRegistry registry{platform::RegistryFiles{"/var/lib/vantreska-test-registry/hklm.json",
                                                          "/var/lib/vantreska-test-registry/hkcu.json"}};
  RegistrySasPolicy sas{registry};
  InstallSystem system{services, sas, register_on_own_runtime,
                       []() -> base::Result<fs::path> { return fs::path(VANTRESKA_EXE); }, InstallPaths::system()};

  void SetUp() override {
    ASSERT_TRUE(vtest::in_own_mount_namespace());
    ASSERT_NO_FATAL_FAILURE(test::mount_system_folders());
    manager.emplace();
    ASSERT_TRUE(manager->child.wait_for_line("listening"));
    ::setenv("VANTRESKA_SERVICE_MANAGER", manager->socket.c_str(), 1);
    auto started = peers::Relay::start({});
    ASSERT_TRUE(started) << started.error().text;
    relay = std::move(*started);
    code = relay->issue_setup_code();
  }

  Config road_config() const { return Config{relay->address(), relay->fingerprint()}; }

  // The device id the relay gave the PC that registered.
  std::optional<std::string> registered_device() const {
    for (const auto& host : relay->hosts()) {
      if (host.device) return host.device;
    }
    return std::nullopt;
  }
  bool online(const std::string& device) const {
    const auto hosts = relay->hosts();
    return std::ranges::any_of(hosts, [&](const peers::HostView& h) { return h.device == device && h.online; });
  }

  // SIGTERM: STOPPING, then a clean end.
  void expect_clean_stop() {
    ASSERT_TRUE(services.stop("Vantreska"));
    ASSERT_TRUE(vtest::eventually([&] { return manager->show("ActiveState") == "ActiveState=inactive\n"; }))
        << manager->events();
    EXPECT_NE(vtest::read_file(manager->log)
                  .find("vantreska.service notify READY=1\nvantreska.service notify STOPPING=1\n"
                        "vantreska.service exited 0\n"),
              std::string::npos)
        << manager->events();
  }

  // After removal: no unit, no uninstall entry, no data or program folder.
  void expect_nothing_installed() {
    EXPECT_EQ(manager->show("LoadState"), "LoadState=not-found\n");
    for (const auto* gone :
         {"/etc/systemd/system/vantreska.service", "/usr/share/applications/vantreska-uninstall.desktop",
          "/var/lib/Vantreska", "/opt/Vantreska"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
  }
};

}  // namespace qx_host::service::road
