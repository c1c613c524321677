// The data folder and the device record in the real system folders, inside a private mount namespace
// with tmpfs over them, so the machine's own /var/lib is never touched.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "qx_host/config.hpp"
#include "qx_host/win_helpers.hpp"
#include "testing/mount_namespace.hpp"

namespace qx_host {
namespace {

namespace fs = std::filesystem;

TEST(SystemFoldersTest, DataFolderAndDeviceRecordUnderVarLib) {
  vtest::expect_passes_in_mount_namespace("SystemFoldersInside.*", 2);
}

TEST(SystemFoldersInside, DISABLED_DeviceRecordInTheDataFolder) {
  ASSERT_TRUE(vtest::in_own_mount_namespace());
  ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
  const fs::path data = data_dir();
  ASSERT_EQ(data, "/var/lib/Vantreska");
  fs::create_directory(data);
  const Config cfg{"r:443", std::string(95, 'x')};
  DeviceSecret secret{};
  secret[0] = 0xAB;
  ASSERT_TRUE(write_device_file(data, cfg, "dev", secret));
  const auto back = read_device_file();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (DeviceRecord{cfg, "dev", secret}));
  fs::remove(data / "device.toml");
  EXPECT_EQ(read_device_file(), text_error("/var/lib/Vantreska/device.toml: No such file or directory (os error 2)"));
}

TEST(SystemFoldersInside, DISABLED_MissingKnownFolderFallsBack) {
  ASSERT_TRUE(vtest::in_own_mount_namespace());
  ASSERT_EQ(::mount("tmpfs", "/var", "tmpfs", 0, "mode=0755"), 0);
  EXPECT_FALSE(platform::known_folder_path(platform::KnownFolder::ProgramData));
  EXPECT_EQ(data_dir(), "/var/lib/Vantreska");
  EXPECT_EQ(platform::known_folder_path(platform::KnownFolder::ProgramFiles), fs::path("/opt"));
}

}  // namespace
}  // namespace qx_host
