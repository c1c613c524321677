// The Ctrl+Alt+Del policy: the sas_prev.json codec, and enable and restore over an in-memory store with the
// file in a temporary folder; one pass over the real file store, checked with jq.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "agent/sas.hpp"
#include "sas/sas_prev.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace agent {
namespace {

using platform::Hive;
using platform::RegResult;
using platform::Win32Status;
using sas::SasPrev;

constexpr std::string_view KEY = SAS_POLICY_KEY;
constexpr std::string_view VALUE = SAS_POLICY_VALUE;

// The machine hive in memory; a set or an open can be made to fail.
class MemoryRegistry final : public platform::Registry {
 public:
  using Value = std::variant<std::uint32_t, std::string>;
  std::map<std::string, std::map<std::string, Value>> keys;
  Win32Status fail_set = platform::ERROR_SUCCESS;
  Win32Status fail_open = platform::ERROR_SUCCESS;

  Win32Status set_string(Hive, std::string_view key, std::string_view name, std::string_view data) override {
    keys[std::string(key)][std::string(name)] = std::string(data);
    return platform::ERROR_SUCCESS;
  }
  Win32Status set_dword(Hive, std::string_view key, std::string_view name, std::uint32_t data) override {
    if (fail_set != platform::ERROR_SUCCESS) return fail_set;
    keys[std::string(key)][std::string(name)] = data;
    return platform::ERROR_SUCCESS;
  }
  RegResult<std::string> get_string(Hive, std::string_view, std::string_view, std::size_t) const override {
    return std::unexpected(platform::ERROR_FILE_NOT_FOUND);
  }
  RegResult<std::uint32_t> get_dword(Hive, std::string_view key, std::string_view name) const override {
    const auto* v = find(key, name);
    if (!v) return std::unexpected(platform::ERROR_FILE_NOT_FOUND);
    if (const auto* d = std::get_if<std::uint32_t>(v)) return *d;
    return std::unexpected(platform::ERROR_UNSUPPORTED_TYPE);
  }
  Win32Status delete_value(Hive, std::string_view key, std::string_view name) override {
    auto k = keys.find(std::string(key));
    if (k == keys.end() || k->second.erase(std::string(name)) == 0) return platform::ERROR_FILE_NOT_FOUND;
    return platform::ERROR_SUCCESS;
  }
  Win32Status delete_tree(Hive, std::string_view key) override {
    return keys.erase(std::string(key)) ? platform::ERROR_SUCCESS : platform::ERROR_FILE_NOT_FOUND;
  }
  Win32Status open_key(Hive, std::string_view key) const override {
    if (fail_open != platform::ERROR_SUCCESS) return fail_open;
    return keys.count(std::string(key)) ? platform::ERROR_SUCCESS : platform::ERROR_FILE_NOT_FOUND;
  }

  std::optional<Value> value() const {
    const auto* v = find(KEY, VALUE);
    return v ? std::optional<Value>(*v) : std::nullopt;
  }

 private:
  const Value* find(std::string_view key, std::string_view name) const {
    auto k = keys.find(std::string(key));
    if (k == keys.end()) return nullptr;
    auto v = k->second.find(std::string(name));
    return v == k->second.end() ? nullptr : &v->second;
  }
};

std::string malformed(std::string_view why) { return fmt::format(fmt::runtime(sas::SAS_PREV_MALFORMED), why); }

TEST(SasPrevCodec, WritesTheCompactFormAndReadsStrictly) {
  EXPECT_EQ(sas::encode_sas_prev({false, 0}), R"({"existed":false,"value":0})");
  EXPECT_EQ(sas::encode_sas_prev({true, 4294967295u}), R"({"existed":true,"value":4294967295})");

  struct Case {
    std::string_view text;
    std::expected<SasPrev, std::string> result;
  };
  const Case cases[] = {
      {R"({"existed":true,"value":3})", SasPrev{true, 3}},
      {R"({"value":3,"existed":false})", SasPrev{false, 3}},
      {"{\"existed\":false,\"value\":0,\"note\":[1,{\"existed\":1,\"value\":-1}]}\n", SasPrev{false, 0}},
      {" [true, 7] \t\r\n", SasPrev{true, 7}},
      {R"({"existed":true,"value":4294967295})", SasPrev{true, 4294967295u}},
      {R"({"existed":true,"value":3}x)", std::unexpected(malformed("JSON 이 아님"))},
      {R"({"existed":true,"value":3}{})", std::unexpected(malformed("JSON 이 아님"))},
      {"", std::unexpected(malformed("JSON 이 아님"))},
      {R"({"existed":true})", std::unexpected(malformed("\"value\" 가 한 번 있어야 함"))},
      {R"({"value":1})", std::unexpected(malformed("\"existed\" 가 한 번 있어야 함"))},
      {R"({"existed":true,"existed":false,"value":1})", std::unexpected(malformed("\"existed\" 가 한 번 있어야 함"))},
      {R"({"existed":1,"value":1})", std::unexpected(malformed("\"existed\" 가 bool 이 아님"))},
      {R"({"existed":[true],"value":1})", std::unexpected(malformed("\"existed\" 가 bool 이 아님"))},
      {R"({"existed":true,"value":4294967296})",
       std::unexpected(malformed("\"value\" 가 32비트 부호 없는 정수가 아님"))},
      {R"({"existed":true,"value":-1})", std::unexpected(malformed("\"value\" 가 32비트 부호 없는 정수가 아님"))},
      {R"({"existed":true,"value":1.0})", std::unexpected(malformed("\"value\" 가 32비트 부호 없는 정수가 아님"))},
      {R"({"existed":true,"value":"1"})", std::unexpected(malformed("\"value\" 가 32비트 부호 없는 정수가 아님"))},
      {"[true]", std::unexpected(malformed("[existed, value] 는 값 두 개"))},
      {"[true,1,2]", std::unexpected(malformed("[existed, value] 는 값 두 개"))},
      {R"("existed")", std::unexpected(malformed("객체나 배열이 아님"))},
  };
  for (const auto& c : cases) EXPECT_EQ(sas::decode_sas_prev(c.text), c.result) << c.text;
}

struct SasPolicyTest : ::testing::Test {
  vtest::TempDir dir;
  MemoryRegistry reg;
  std::filesystem::path file() const { return dir / SAS_PREV_FILE; }
  std::string saved() const { return vtest::read_file(file()); }
  void set(MemoryRegistry::Value v) { reg.keys[std::string(KEY)][std::string(VALUE)] = v; }
};

TEST_F(SasPolicyTest, EnableSavesTheFirstStateAndRestorePutsItBack) {
  struct Case {
    const char* what;
    std::optional<MemoryRegistry::Value> before;
    std::optional<std::uint32_t> changed_between;  // someone writes this between two enables
    std::string file;
    std::optional<MemoryRegistry::Value> after_restore;
  };
  const Case cases[] = {
      {"fresh machine", std::nullopt, std::nullopt, R"({"existed":false,"value":0})", std::nullopt},
      {"value 3", 3u, std::nullopt, R"({"existed":true,"value":3})", 3u},
      {"enabled twice, 2 written between", 3u, 2u, R"({"existed":true,"value":3})", 3u},
      {"fresh, enabled twice", std::nullopt, 2u, R"({"existed":false,"value":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    reg.keys.clear();
    std::filesystem::remove(file());
    if (c.before) set(*c.before);
    ASSERT_TRUE(enable_software_sas(dir.path(), reg)) << c.what;
    if (c.changed_between) {
      set(*c.changed_between);
      ASSERT_TRUE(enable_software_sas(dir.path(), reg)) << c.what;
    }
    EXPECT_EQ(saved(), c.file) << c.what;
    EXPECT_EQ(reg.value(), MemoryRegistry::Value(1u)) << c.what;
    ASSERT_TRUE(restore_software_sas(dir.path(), reg)) << c.what;
    EXPECT_EQ(reg.value(), c.after_restore) << c.what;
    EXPECT_FALSE(std::filesystem::exists(file())) << c.what;
  }
}

TEST_F(SasPolicyTest, RestoreWithoutTheFileOrWithTheValueGoneSucceeds) {
  set(5u);
  EXPECT_TRUE(restore_software_sas(dir.path(), reg));
  EXPECT_EQ(reg.value(), MemoryRegistry::Value(5u)) << "no file: the store is untouched";

  reg.keys.clear();
  vtest::write_file(file(), R"({"existed":false,"value":0})");
  EXPECT_TRUE(restore_software_sas(dir.path(), reg)) << "no key at all";
  EXPECT_FALSE(std::filesystem::exists(file()));
  reg.keys[std::string(KEY)];
  vtest::write_file(file(), R"({"existed":false,"value":0})");
  EXPECT_TRUE(restore_software_sas(dir.path(), reg)) << "the key without the value";
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SasPolicyTest, FailuresChangeNothingTheyShouldNot) {
  // A string where a number belongs: the DWORD error and no file.
  set(std::string("1"));
  auto enabled = enable_software_sas(dir.path(), reg);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), (base::IoError{base::IoKind::InvalidData, std::string(SAS_NOT_DWORD)}));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(reg.value(), MemoryRegistry::Value(std::string("1")));

  // An unreadable policy key.
  reg.keys.clear();
  reg.fail_open = platform::ERROR_ACCESS_DENIED;
  enabled = enable_software_sas(dir.path(), reg);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().kind, base::IoKind::PermissionDenied);
  EXPECT_EQ(enabled.error().text, platform::win32_error_text(platform::ERROR_ACCESS_DENIED));
  EXPECT_FALSE(std::filesystem::exists(file()));
  reg.fail_open = platform::ERROR_SUCCESS;

  // The file cannot be saved (its folder is a file; root ignores modes): the policy stays as it was.
  vtest::write_file(dir / "not-a-folder", "");
  enabled = enable_software_sas(dir / "not-a-folder", reg);
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(reg.value());

  // The value cannot be set: the saved file stays, and a retry keeps the first state.
  set(3u);
  reg.fail_set = platform::ERROR_ACCESS_DENIED;
  ASSERT_FALSE(enable_software_sas(dir.path(), reg));
  EXPECT_EQ(saved(), R"({"existed":true,"value":3})");
  set(4u);
  reg.fail_set = platform::ERROR_SUCCESS;
  ASSERT_TRUE(enable_software_sas(dir.path(), reg));
  EXPECT_EQ(saved(), R"({"existed":true,"value":3})");

  // Restoring fails: the file stays for a later try.
  reg.fail_set = platform::ERROR_ACCESS_DENIED;
  ASSERT_FALSE(restore_software_sas(dir.path(), reg));
  EXPECT_TRUE(std::filesystem::exists(file()));
  reg.fail_set = platform::ERROR_SUCCESS;

  // A malformed file: the decoder's error; file and store stay.
  vtest::write_file(file(), R"({"existed":true,"value":3} trailing)");
  auto restored = restore_software_sas(dir.path(), reg);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), (base::IoError{base::IoKind::InvalidData, malformed("JSON 이 아님")}));
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(reg.value(), MemoryRegistry::Value(1u));
}

TEST(SasPolicyFileStore, TheRealStoreAndFileReadBackWithJq) {
  vtest::TempDir dir;
  platform::FileRegistry reg(platform::RegistryFiles{dir / "registry/hklm.json", dir / "registry/hkcu.json"});
  ASSERT_EQ(reg.set_dword(Hive::LocalMachine, KEY, VALUE, 7), platform::ERROR_SUCCESS);
  ASSERT_TRUE(enable_software_sas(dir.path(), reg));
  const auto file = dir / SAS_PREV_FILE;
  const auto compact = vtest::run_process({"jq", "-jc", ".", file.string()});
  EXPECT_EQ(compact.out, vtest::read_file(file)) << "jq's compact form is the file byte for byte";
  const auto stored = vtest::run_process({"jq", "-c", "--arg", "k", std::string(KEY), "--arg", "v", std::string(VALUE),
                                          ".keys[$k][$v]", (dir / "registry/hklm.json").string()});
  EXPECT_EQ(stored.out, "{\"type\":\"REG_DWORD\",\"data\":1}\n");
  ASSERT_TRUE(restore_software_sas(dir.path(), reg));
  EXPECT_EQ(reg.get_dword(Hive::LocalMachine, KEY, VALUE), 7u);

  ASSERT_EQ(reg.set_string(Hive::LocalMachine, KEY, VALUE, "1"), platform::ERROR_SUCCESS);
  auto refused = enable_software_sas(dir.path(), reg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, SAS_NOT_DWORD);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace agent
