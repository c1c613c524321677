#include "system_info.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/registry.hpp"
#include "qx_host/win_helpers.hpp"
#include "testing/temp_dir.hpp"

namespace qx_host {
namespace {

using platform::Hive;

struct Machine {
  vtest::TempDir dir;
  platform::FileRegistry registry{platform::RegistryFiles{dir / "hklm.json", dir / "hkcu.json"}};
  std::map<std::string, std::string> env;

  SystemSources sources() {
    SystemSources s;
    s.registry = &registry;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.host_name = [] { return std::optional<std::string>("linuxbox"); };
    s.login_name = [] { return std::optional<std::string>("kim"); };
    s.os_release = dir / "os-release";
    s.elevated = [] { return true; };
    s.mac = [] { return std::optional<proto::MacAddress>(proto::MacAddress{2, 0, 0, 0, 0, 1}); };
    return s;
  }
  void set(std::string_view name, std::string_view value) {
    ASSERT_EQ(registry.set_string(Hive::LocalMachine, CURRENT_VERSION_KEY, name, value), platform::ERROR_SUCCESS);
  }
};

TEST(SystemInfoTest, OsNameRule) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"22000", "Windows 11 Pro"},      {"21999", "Windows 10 Pro"},      {"", "Windows 10 Pro"},
      {"abc", "Windows 10 Pro"},        {std::nullopt, "Windows 10 Pro"}, {"4294967296", "Windows 10 Pro"},
      {"4294967295", "Windows 11 Pro"}, {"+22000", "Windows 10 Pro"},     {"22000 ", "Windows 10 Pro"},
  };
  for (const auto& [build, want] : cases) EXPECT_EQ(os_name("Windows 10 Pro", build), want) << build.value_or("-");
  EXPECT_EQ(os_name("Windows 10 / Windows 10", std::string("22631")), "Windows 11 / Windows 11");
}

TEST(SystemInfoTest, FromTheRegistryWithTheBuildRule) {
  Machine m;
  m.set("ProductName", "Windows 10 Pro");
  m.set("CurrentBuild", "22631");
  m.env = {{"COMPUTERNAME", "DESK-1"}, {"USERNAME", "이영희"}};
  const auto info = system_info(m.sources());
  EXPECT_EQ(info.computer, "DESK-1");
  EXPECT_EQ(info.os, "Windows 11 Pro");
  EXPECT_EQ(info.user, "이영희");
  EXPECT_TRUE(info.elevated);
  EXPECT_EQ(info.mac, (proto::MacAddress{2, 0, 0, 0, 0, 1}));
}

TEST(SystemInfoTest, FallbacksWithoutRegistryAndVariables) {
  Machine m;
  vtest::write_file(m.dir / "os-release",
                    "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  m.env = {{"COMPUTERNAME", ""}, {"USERNAME", ""}};
  auto info = system_info(m.sources());
  EXPECT_EQ(info.computer, "linuxbox");
  EXPECT_EQ(info.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.user, "kim");

  auto sources = m.sources();
  sources.host_name = [] { return std::optional<std::string>(); };
  sources.login_name = [] { return std::optional<std::string>(); };
  sources.os_release = m.dir / "absent";
  sources.mac = [] { return std::optional<proto::MacAddress>(); };
  info = system_info(sources);
  EXPECT_EQ(info.computer, "pelloquarden");
  EXPECT_EQ(info.os, "");
  EXPECT_EQ(info.user, "");
  EXPECT_EQ(info.mac, std::nullopt);
}

TEST(SystemInfoTest, RegistryStringFitsTheBuffer) {
  Machine m;
  m.set("Fits", std::string(255, 'x'));
  m.set("TooLong", std::string(256, 'x'));
  EXPECT_EQ(read_registry_string(m.registry, "Fits"), std::string(255, 'x'));
  EXPECT_EQ(read_registry_string(m.registry, "TooLong"), std::nullopt);
  EXPECT_EQ(read_registry_string(m.registry, "Absent"), std::nullopt);
  // The key is there, so a too-long product name is unreadable: no os text, and no os-release stand-in.
  m.set("ProductName", std::string(300, 'x'));
  vtest::write_file(m.dir / "os-release", "PRETTY_NAME=Linux\n");
  EXPECT_EQ(system_info(m.sources()).os, "");
}

TEST(SystemInfoTest, OsReleasePrettyName) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"PRETTY_NAME=\"A \\\"B\\\" \\\\C\"\n", "A \"B\" \\C"},
      {"PRETTY_NAME='Single'", "Single"},
      {"ID=x\nPRETTY_NAME=Bare words\n", "Bare words"},
      {"NAME=x\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(os_release_pretty_name(text), want) << text;
}

TEST(WinHelpersTest, RegSetStringOfAnEmptyTextAndItsFailureText) {
  vtest::TempDir dir;
  platform::FileRegistry reg{platform::RegistryFiles{dir / "hklm.json", dir / "hkcu.json"}};
  ASSERT_TRUE(reg_set_string(reg, Hive::CurrentUser, "Software\\X", "v", ""));
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, "software\\x", "V", 2), "");
  vtest::write_file(dir / "hklm.json", "[]");
  EXPECT_EQ(reg_set_string(reg, Hive::LocalMachine, "K", "v", "x"),
            text_error("The configuration registry database is corrupt. (0x800703F1)"));
}

}  // namespace
}  // namespace qx_host
