// Installation and removal step by step, against an in-memory service manager on a fake clock, with the
// program and data folders in a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <regex>

#include "base/log.hpp"
#include "qx_host/config.hpp"
#include "service/install.hpp"
#include "service/service_texts.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace qx_host::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

// The manager as a list of calls and a script of the states it reports.
class FakeServices final : public platform::ServiceControl {
 public:
  bool elevated = true;
  bool exists = false;
  // States query() reports, one per call; the last one repeats.
  std::deque<ServiceState> states{ServiceState::Running};
  bool start_fails = false;
  std::vector<std::string> calls;
  std::optional<platform::ServiceRecord> record;

  base::Result<void> open_manager() override {
    calls.push_back("open");
    if (!elevated) return std::unexpected(base::IoError::from_errno(EACCES));
    return {};
  }
  bool service_exists(std::string_view) override { return exists; }
  base::Result<void> write_service(const platform::ServiceRecord& r) override {
    calls.push_back("write");
    record = r;
    exists = true;
    return {};
  }
  base::Result<void> start(std::string_view) override {
    calls.push_back("start");
    if (start_fails) return base::io_fail(base::IoKind::Other, "start refused");
    return {};
  }
  base::Result<void> stop(std::string_view) override {
    calls.push_back("stop");
    return {};
  }
  base::Result<ServiceState> query(std::string_view) override {
    const auto s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  base::Result<void> delete_service(std::string_view) override {
    calls.push_back("delete");
    exists = false;
    return {};
  }
};

class FakeSas final : public SasPolicy {
 public:
  bool enable_fails = false;
  std::vector<std::string> calls;
  base::Result<void> enable_software_sas(const fs::path&) override {
    calls.push_back("enable");
    if (enable_fails) return base::io_fail(base::IoKind::PermissionDenied, "policy locked");
    return {};
  }
  base::Result<void> restore_software_sas(const fs::path&) override {
    calls.push_back("restore");
    return {};
  }
};

const Config CONFIG{"127.0.0.1:4433", std::string(95, 'a')};

struct Rig {
  vtest::TempDir dir{"vantreska-install"};
  FakeServices services;
  FakeSas sas;
  std::chrono::steady_clock::time_point now{};
  std::optional<std::string> refuse_code;
  std::vector<std::string> codes;
  fs::path exe = dir / "build/vantreska";
  InstallSystem system{services, sas, nullptr, nullptr,
                       InstallPaths{dir / "opt/Vantreska", dir / "lib/Vantreska", dir / "apps/uninstall.desktop"}};

  Rig() {
    fs::create_directories(dir / "build");
    fs::create_directories(dir / "lib");
    vtest::write_file(exe, "#!program\n", 0755);
    system.register_pc = [this](const Config&, std::string_view code) -> RegistrationResult {
      codes.emplace_back(code);
      if (refuse_code) return std::unexpected(*refuse_code);
      DeviceIdentity id{"dev-1", {}};
      id.secret.fill(0x5A);
      return id;
    };
    system.own_exe = [this]() -> base::Result<fs::path> { return exe; };
    system.clock.now = [this] { return now; };
    system.clock.sleep = [this](std::chrono::milliseconds d) { now += d; };
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder is made root's";
  }
};

TEST_F(InstallTest, FreshInstallLaysEverythingDownAndStartsTheService) {
  Rig rig;
  rig.services.states = {ServiceState::StartPending, ServiceState::StartPending, ServiceState::Running};
  ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
  EXPECT_EQ(rig.services.calls, (std::vector<std::string>{"open", "write", "start"}));
  EXPECT_EQ(rig.sas.calls, std::vector<std::string>{"enable"});
  EXPECT_EQ(rig.codes, std::vector<std::string>{"CODE"});
  const auto& paths = rig.system.paths;
  EXPECT_EQ(vtest::read_file(paths.installed_exe()), "#!program\n");
  EXPECT_EQ(mode_of(paths.installed_exe()), 0755u);
  EXPECT_EQ(mode_of(paths.data_dir), 0700u);
  EXPECT_EQ(mode_of(paths.data_dir / "device.toml"), 0600u);
  DeviceSecret secret;
  secret.fill(0x5A);
  EXPECT_EQ(read_device_file_at(paths.data_dir / "device.toml"), (DeviceRecord{CONFIG, "dev-1", secret}));
  ASSERT_TRUE(rig.services.record);
  EXPECT_EQ(rig.services.record->command, (std::vector<std::string>{paths.installed_exe().string(), "service"}));
  EXPECT_EQ(rig.services.record->name, "Vantreska");
  EXPECT_EQ(rig.services.record->display_name, "Vantreska 상시 연결");
  EXPECT_EQ(rig.services.record->restart_delay, 5s);
  EXPECT_EQ(vtest::read_file(paths.uninstall_entry),
            "[Desktop Entry]\nType=Application\nName=Vantreska 상시 연결\nX-Publisher=Vantreska\nExec=\"" +
                paths.installed_exe().string() + "\" uninstall\nTerminal=false\n");
  EXPECT_EQ(mode_of(paths.uninstall_entry), 0644u);
  EXPECT_EQ(rig.now - std::chrono::steady_clock::time_point{}, 500ms);  // two polls before Running
}

// What each failure returns and what it leaves: the old service started again after everything but a
// stop that never happened.
TEST_F(InstallTest, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    bool old_service;
    std::function<void(Rig&)> arrange;
    std::string error;
    std::vector<std::string> calls;
    bool device_file;
  };
  const std::vector<Case> cases{
      {"not root",
       true,
       [](Rig& r) { r.services.elevated = false; },
       "Permission denied (os error 13)",
       {"open"},
       false},
      {"old service never stops",
       true,
       [](Rig& r) { r.services.states = {ServiceState::Running}; },
       "먼저 설치된 Vantreska 가 멈추지 않습니다.",
       {"open", "stop"},
       false},
      {"registration refused",
       true,
       [](Rig& r) { r.refuse_code = "코드가 맞지 않습니다."; },
       "코드가 맞지 않습니다.",
       {"open", "stop", "start"},
       false},
      {"start refused",
       true,
       [](Rig& r) { r.services.start_fails = true; },
       "start refused",
       {"open", "stop", "write", "start", "start"},
       true},
      {"never running",
       true,
       [](Rig& r) { r.services.states = {ServiceState::Running, ServiceState::Stopped, ServiceState::StartPending}; },
       "설치했지만 서비스가 켜지지 않았습니다.",
       {"open", "stop", "write", "start", "start"},
       true},
      {"never running, no old service",
       false,
       [](Rig& r) { r.services.states = {ServiceState::Stopped}; },
       "설치했지만 서비스가 켜지지 않았습니다.",
       {"open", "write", "start"},
       true},
      {"own path unknown",
       true,
       [](Rig& r) { r.system.own_exe = [] { return base::io_fail(base::IoKind::NotFound, "gone"); }; },
       "gone",
       {"open", "stop", "start"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.services.exists = c.old_service;
    rig.services.states = {ServiceState::Running, ServiceState::Stopped, ServiceState::Running};
    c.arrange(rig);
    EXPECT_EQ(install_service(CONFIG, "CODE", rig.system), text_error(c.error));
    EXPECT_EQ(rig.services.calls, c.calls);
    EXPECT_EQ(fs::exists(rig.system.paths.data_dir / "device.toml"), c.device_file);
  }
}

TEST_F(InstallTest, StopAndStartWaitTwentyWholeSeconds) {
  // Stopped on the query made at 19.75 s is in time; one made at 20 s is never made.
  for (const auto& [queries, ok] : std::vector<std::pair<int, bool>>{{80, true}, {81, false}}) {
    Rig rig;
    rig.services.states.assign(static_cast<std::size_t>(queries), ServiceState::Running);
    rig.services.states.push_back(ServiceState::Stopped);
    const auto stopped = stop_old_service(rig.services, rig.system.timings, rig.system.clock);
    EXPECT_EQ(stopped.has_value(), ok) << queries;
    EXPECT_EQ(rig.now - std::chrono::steady_clock::time_point{}, ok ? 19'750ms : 20'000ms) << queries;
  }
}

TEST_F(InstallTest, AnSasFailureIsLoggedAndTheInstallationGoesOn) {
  Rig rig;
  rig.sas.enable_fails = true;
  base::log::ScopedCapture log;
  ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
  EXPECT_EQ(rig.sas.calls, (std::vector<std::string>{"enable", "restore"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "qx_host::service");
  EXPECT_EQ(lines[0].message, "Ctrl+Alt+Del 을 켜지 못함: policy locked");
}

TEST_F(InstallTest, InstallingFromTheInstalledProgramDoesNotCopyIt) {
  Rig rig;
  const auto target = rig.system.paths.installed_exe();
  fs::create_directories(target.parent_path());
  vtest::write_file(target, "installed\n", 0755);
  struct stat before{};
  ::stat(target.c_str(), &before);
  rig.exe = target;
  ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
  struct stat after{};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(vtest::read_file(target), "installed\n");
}

TEST_F(InstallTest, AnOlderProgramIsReplaced) {
  Rig rig;
  const auto target = rig.system.paths.installed_exe();
  fs::create_directories(target.parent_path());
  vtest::write_file(target, "old\n", 0700);
  ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
  EXPECT_EQ(vtest::read_file(target), "#!program\n");
  EXPECT_EQ(mode_of(target), 0755u);
}

// Root runs what is in the program folder, so it is root's and closed to others whatever the umask and
// whatever was there: a folder another user made or may write, or a link, goes aside untouched.
TEST_F(InstallTest, TheProgramFolderIsRootsWhateverWasThere) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> plant;
    bool moved;
  };
  const auto folder_of = [](Rig& r, mode_t mode, uid_t owner) {
    const auto& folder = r.system.paths.program_dir;
    fs::create_directories(folder);
    vtest::write_file(folder / "vantreska", "theirs\n", 0755);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  const std::vector<Case> cases{
      {"nothing there", [](Rig&) {}, false},
      {"another user's folder open to all", [&](Rig& r) { folder_of(r, 0777, 65534); }, true},
      {"root's folder that others may write", [&](Rig& r) { folder_of(r, 0775, 0); }, true},
      {"root's closed folder", [&](Rig& r) { folder_of(r, 0755, 0); }, false},
      {"a link to another user's folder",
       [](Rig& r) {
         const auto theirs = r.dir / "theirs";
         fs::create_directories(theirs);
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         fs::create_directories(r.system.paths.program_dir.parent_path());
         fs::create_directory_symlink(theirs, r.system.paths.program_dir);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.plant(rig);
    {
      vtest::ScopedUmask open_to_all(0);
      ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
    }
    const auto& paths = rig.system.paths;
    EXPECT_EQ(vtest::file_owner(paths.program_dir.parent_path()), (vtest::FileOwner{true, 0755, 0, 0}));
    EXPECT_EQ(vtest::file_owner(paths.program_dir), (vtest::FileOwner{true, 0755, 0, 0}));
    EXPECT_EQ(vtest::file_owner(paths.installed_exe()), (vtest::FileOwner{false, 0755, 0, 0}));
    EXPECT_EQ(vtest::read_file(paths.installed_exe()), "#!program\n");
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(paths.program_dir.parent_path())) {
      const auto name = e.path().filename().string();
      if (name == "Vantreska") continue;
      EXPECT_TRUE(std::regex_match(name, std::regex("Vantreska-[0-9a-f]{16}"))) << name;
      aside.push_back(name);
      if (fs::is_directory(fs::symlink_status(e.path())))
        EXPECT_EQ(vtest::read_file(e.path() / "vantreska"), "theirs\n");
    }
    EXPECT_EQ(aside.size(), c.moved ? 1u : 0u);
    EXPECT_FALSE(fs::exists(rig.dir / "theirs" / "vantreska"));  // a link is never followed
  }
}

// An installation made under a wide umask left a folder others may write; installing again from the
// program in it copies that program, found where it went, into the fresh folder.
TEST_F(InstallTest, InstallingFromAProgramWhoseFolderGoesAside) {
  Rig rig;
  const auto& paths = rig.system.paths;
  fs::create_directories(paths.program_dir);
  ASSERT_EQ(::chmod(paths.program_dir.c_str(), 0777), 0);
  vtest::write_file(paths.installed_exe(), "installed\n", 0755);
  // As /proc/self/exe does, the running program's path follows its file.
  const int running = ::open(paths.installed_exe().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  rig.system.own_exe = [running]() -> base::Result<fs::path> {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(running));
  };
  ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
  ::close(running);
  EXPECT_EQ(vtest::read_file(paths.installed_exe()), "installed\n");
  EXPECT_EQ(vtest::file_owner(paths.program_dir), (vtest::FileOwner{true, 0755, 0, 0}));
}

TEST_F(InstallTest, UninstallRemovesEverythingAndSucceedsAgain) {
  Rig rig;
  ASSERT_EQ(install_service(CONFIG, "CODE", rig.system), TextResult<void>{});
  rig.services.calls.clear();
  rig.sas.calls.clear();
  rig.services.states = {ServiceState::Running, ServiceState::StopPending, ServiceState::Stopped};
  const auto& paths = rig.system.paths;
  ASSERT_EQ(uninstall_service(rig.system), TextResult<void>{});
  EXPECT_EQ(rig.services.calls, (std::vector<std::string>{"open", "stop", "delete"}));
  EXPECT_EQ(rig.sas.calls, std::vector<std::string>{"restore"});
  EXPECT_FALSE(fs::exists(paths.uninstall_entry));
  EXPECT_FALSE(fs::exists(paths.data_dir));
  EXPECT_FALSE(fs::exists(paths.program_dir));
  rig.services.calls.clear();
  EXPECT_EQ(uninstall_service(rig.system), TextResult<void>{});
  EXPECT_EQ(rig.services.calls, std::vector<std::string>{"open"});
}

TEST_F(InstallTest, UninstallRemovesALinkPlantedAsTheDataFolderNotWhatItPointsAt) {
  Rig rig;
  const auto elsewhere = rig.dir / "precious";
  fs::create_directories(elsewhere);
  vtest::write_file(elsewhere / "keep", "x");
  fs::create_directory_symlink(elsewhere, rig.system.paths.data_dir);
  ASSERT_EQ(uninstall_service(rig.system), TextResult<void>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.system.paths.data_dir)));
  EXPECT_EQ(vtest::read_file(elsewhere / "keep"), "x");
}

TEST_F(InstallTest, UninstallLeavesADataFolderRootDoesNotOwn) {
  Rig rig;
  fs::create_directories(rig.system.paths.data_dir);
  vtest::write_file(rig.system.paths.data_dir / "theirs", "x");
  ASSERT_EQ(::chown(rig.system.paths.data_dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(uninstall_service(rig.system), TextResult<void>{});
  EXPECT_EQ(vtest::read_file(rig.system.paths.data_dir / "theirs"), "x");
}

TEST(RetiredName, SixteenHexDigitsOrThePlainName) {
  EXPECT_EQ(retired_name(std::array<std::uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
            "removed-0123456789abcdef");
  EXPECT_EQ(retired_name(std::nullopt), "removed");
}

TEST(SecureDirText, TheFolderAndTheCause) {
  vtest::TempDir dir;
  // A parent that is a file: nothing can be made under it.
  vtest::write_file(dir / "file", "x");
  EXPECT_EQ(
      ensure_secure_dir(dir / "file" / "Vantreska"),
      text_error((dir / "file" / "Vantreska").string() + " 을 마련하지 못했습니다: Not a directory (os error 20)"));
}

}  // namespace
}  // namespace qx_host::service
