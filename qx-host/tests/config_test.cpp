#include "qx_host/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/child.hpp"
#include "testing/temp_dir.hpp"
#include "texts.hpp"

namespace qx_host {
namespace {

namespace fs = std::filesystem;

const std::string FP =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

constexpr std::string_view NOT_A_RECORD = "non-ASCII text outside a string, or a record that is not key = string lines";

std::string invalid(std::string_view why) { return fmt::format(texts::CONFIG_INVALID, why); }

TEST(ConfigTest, ParseTable) {
  struct Case {
    std::string text;
    TextResult<Config> want;
  };
  const std::string fp_line = "fingerprint = \"" + FP + "\"\n";
  const Case cases[] = {
      {"server = \"r.example:443\"\n" + fp_line, Config{"r.example:443", FP}},
      {"# comment\n" + fp_line + "server = 'r:1' # trailing\n", Config{"r:1", FP}},
      {"", text_error(invalid("missing field `server`"))},
      {"server = \"x\"\n", text_error(invalid("missing field `fingerprint`"))},
      {"server = \"x\"\n" + fp_line + "extra = \"y\"\n",
       text_error(invalid("unknown field `extra`, expected `server` or `fingerprint`"))},
      {"server = 443\n" + fp_line, text_error(invalid("invalid type for `server`: expected a string"))},
      {"[server]\n", text_error(invalid("invalid type for `server`: expected a string"))},
      {"server = \"x\"\n" + fp_line + "[t]\n",
       text_error(invalid("unknown field `t`, expected `server` or `fingerprint`"))},
      {"# 설명 ћ\nserver = '한글 ћ'\n" + fp_line, Config{"한글 ћ", FP}},
      {fp_line + "server = \"\"\"a\\\n  \\\"é\\u00e9\"\"\"\"\" # ok\r\n", Config{"a\"éé\"\"", FP}},
      {"server = \"x\" ћ\n" + fp_line, text_error(invalid(NOT_A_RECORD))},
      {"server = 0\"x.\"ћ\"\n" + fp_line, text_error(invalid(NOT_A_RECORD))},
      {"server = \"\"\"a\\ é\"\"\"\n" + fp_line, text_error(invalid(NOT_A_RECORD))},
      {"extra = [\"é\"]\n", text_error(invalid(NOT_A_RECORD))},
      {"server = \"x\"\nfingerprint = \"" + std::string(FP.size(), 'a') + "\"\n",
       text_error(std::string(texts::CONFIG_BAD_FINGERPRINT))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config(c.text), c.want) << c.text;
  }
}

TEST(ConfigTest, SyntaxErrorNamesTheFileAndTheReaderMessage) {
  const auto r = parse_config("server = \n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("vantreska.toml이 잘못되었습니다: ")) << r.error();
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

TEST(ConfigTest, AKeyStartingWithAnotherCharacterIsASyntaxError) {
  using namespace std::string_view_literals;
  for (const auto text : {"[,]\n"sv, "[a.,b]\n"sv, "[[,]]\n"sv, "x.,= 1\n"sv, "[,02\0-r"sv}) {
    const auto r = parse_config(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("saw ','"), std::string::npos) << r.error();
  }
}

TEST(ConfigTest, ValidateFingerprintForms) {
  const std::string lower = "ab" + FP.substr(2);
  const std::string dashes = [] {
    std::string s = FP;
    s[2] = '-';
    return s;
  }();
  const std::string pairs31 = FP.substr(0, FP.size() - 3);
  for (const auto& bad : {lower, dashes, pairs31, std::string(), FP + ":00"}) {
    EXPECT_EQ(validate_config(Config{"s", bad}), text_error(std::string(texts::CONFIG_BAD_FINGERPRINT))) << bad;
  }
  EXPECT_EQ(validate_config(Config{"anything at all", FP}), Config({"anything at all", FP}));
  EXPECT_TRUE(default_config().has_value());
}

TEST(ConfigTest, ReadFileFailures) {
  vtest::TempDir dir;
  EXPECT_EQ(read_config_file(dir / "nope.toml"), text_error(std::string(texts::CONFIG_MISSING)));
  EXPECT_EQ(read_config_file(dir.path()),
            text_error(fmt::format(texts::CONFIG_UNREADABLE, "Is a directory (os error 21)")));
  vtest::write_file(dir / "bad.toml", "server = \"\xff\"\nfingerprint = \"" + FP + "\"\n");
  EXPECT_EQ(read_config_file(dir / "bad.toml"),
            text_error(fmt::format(texts::CONFIG_UNREADABLE, "stream did not contain valid UTF-8")));
  vtest::write_file(dir / "good.toml", "server = \"r:443\"\nfingerprint = \"" + FP + "\"\n");
  EXPECT_EQ(read_config_file(dir / "good.toml"), Config({"r:443", FP}));
}

TEST(ConfigTest, AFileTheUserMayNotReadIsAReadFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  vtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  vtest::write_file(dir / "vantreska.toml", "server = \"r:443\"\nfingerprint = \"" + FP + "\"\n", 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto r = read_config_file(dir / "vantreska.toml");
    const auto expected = fmt::format(texts::CONFIG_UNREADABLE, "Permission denied (os error 13)");
    ::_exit(!r && r.error() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

DeviceSecret counting_secret() {
  DeviceSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 9 + 1);
  return s;
}

TEST(DeviceFileTest, WrittenAsFourLinesWithMode0600AndNoTemporaryLeft) {
  vtest::TempDir dir;
  const DeviceSecret secret = counting_secret();
  ASSERT_TRUE(write_device_file(dir.path(), Config{"old:1", FP}, "first", secret));
  ASSERT_TRUE(write_device_file(dir.path(), Config{"r:443", FP}, "dev-7", secret));
  const auto text = vtest::read_file(dir / "device.toml");
  EXPECT_EQ(text, "server = \"r:443\"\nfingerprint = \"" + FP +
                      "\"\nid = \"dev-7\"\nsecret = "
                      "\"010a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd060f18\"\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "device.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "device.toml.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DeviceFileTest, HostileIdRoundTripsThroughTomllibAndTheReader) {
  vtest::TempDir dir;
  const std::string id = "a\"b\\c\nd\te\x01\x7f 한글 ]]\"\"\"";
  const DeviceSecret secret = counting_secret();
  ASSERT_TRUE(write_device_file(dir.path(), Config{"r:443", FP}, id, secret));
  const auto path = dir / "device.toml";
  const auto py = vtest::run_python(
      "import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "assert list(d) == ['server', 'fingerprint', 'id', 'secret'], d\n"
      "assert len(d['secret']) == 64 and all(c in '0123456789abcdef' for c in d['secret'])\n"
      "sys.stdout.buffer.write(d['id'].encode())\n",
      {path.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, id);
  const auto back = read_device_file_at(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (DeviceRecord{Config{"r:443", FP}, id, secret}));
}

TEST(DeviceFileTest, ReadTable) {
  const std::string hex = "010a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd060f18";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto record = [&](std::string_view secret) {
    return fmt::format("server = \"s\"\nfingerprint = \"f\"\nid = \"i\"\nsecret = \"{}\"\n", secret);
  };
  const fs::path path = "/data/device.toml";
  const DeviceRecord want{Config{"s", "f"}, "i", counting_secret()};
  const auto bad_secret = text_error(std::string(texts::DEVICE_BAD_SECRET));
  struct Case {
    std::string text;
    TextResult<DeviceRecord> want;
  };
  const Case cases[] = {
      {record(hex), want},
      {record(upper), want},
      {"# saved\nsecret = \"" + hex + "\"\nid = \"i\"\nfingerprint = \"f\"\nserver = \"s\"\n", want},
      {record(hex.substr(1)), bad_secret},
      {record(hex + "0"), bad_secret},
      {record("g" + hex.substr(1)), bad_secret},
      {record("é" + hex.substr(2)), bad_secret},
      {record(hex) + "extra = 1\n",
       text_error("/data/device.toml: unknown field `extra`, expected `server`, `fingerprint`, `id` or `secret`")},
      {"server = \"s\"\n", text_error("/data/device.toml: missing field `fingerprint`")},
      {"server = \"s\"\nfingerprint = \"f\"\nid = 5\nsecret = \"" + hex + "\"\n",
       text_error("/data/device.toml: invalid type for `id`: expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_file(c.text, path), c.want) << c.text;
}

TEST(DeviceFileTest, AWriteFailureIsTheSystemsTextAlone) {
  vtest::TempDir dir;
  EXPECT_EQ(write_device_file(dir / "missing", Config{"r", FP}, "id", counting_secret()),
            text_error("No such file or directory (os error 2)"));
}

TEST(DeviceFileTest, ReadFailureNamesThePath) {
  vtest::TempDir dir;
  const auto missing = dir / "device.toml";
  EXPECT_EQ(read_device_file_at(missing), text_error(missing.string() + ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace qx_host
