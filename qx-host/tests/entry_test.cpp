#include "entry/entry.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "texts.hpp"

namespace qx_host::entry {
namespace {

using Strings = std::vector<std::string>;

const std::string FP = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += (i ? ":AB" : "AB");
  return s;
}();

struct FakeBoxes : MessageBoxes {
  Strings shown;
  std::vector<bool> answers;  // for the questions, in order; no when they run out
  void notice(std::string_view text) override { shown.push_back("notice: " + std::string(text)); }
  bool question(std::string_view text) override {
    shown.push_back("question: " + std::string(text));
    if (answers.empty()) return false;
    const bool a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  void error(std::string_view text) override { shown.push_back("error: " + std::string(text)); }
};

struct FakeSystem : EntrySystem {
  Strings calls;
  TextResult<void> outcome;
  TextResult<std::uint32_t> elevated = 0u;
  bool elevated_now = false;
  std::optional<std::string> stem;
  std::optional<proto::ResumeTicket> ticket;

  TextResult<void> run_helper(std::string_view pipe) override {
    calls.push_back("helper " + std::string(pipe));
    return outcome;
  }
  TextResult<void> run_service() override {
    calls.push_back("service");
    return outcome;
  }
  TextResult<void> install_service(const Config& config, std::string_view code) override {
    calls.push_back("install " + config.server + " " + std::string(code));
    return outcome;
  }
  TextResult<void> uninstall_service() override {
    calls.push_back("uninstall");
    return outcome;
  }
  bool process_is_elevated() override { return elevated_now; }
  TextResult<std::uint32_t> run_elevated(std::string_view params, bool wait) override {
    calls.push_back(std::string("elevated ") + (wait ? "waiting " : "") + "[" + std::string(params) + "]");
    return elevated;
  }
  std::optional<std::string> exe_stem() override { return stem; }
  std::optional<proto::ResumeTicket> parse_again_ticket(std::string_view text) override {
    calls.push_back("ticket " + std::string(text));
    return ticket;
  }
  void clear_run_once() override { calls.push_back("clear run once"); }
};

TEST(Entry, Dispatch) {
  struct Case {
    Strings args;
    RunMode mode;
  };
  const Case cases[] = {
      {{}, run::Window{}},
      {{"helper", "--pipe", "p1"}, run::Helper{"p1"}},
      {{"helper", "--pipe"}, run::Window{}},
      {{"helper", "--pipe", "p1", "p2"}, run::Window{}},
      {{"helper", "-pipe", "p1"}, run::Window{}},
      {{"helper"}, run::Window{}},
      {{"service"}, run::Service{}},
      {{"service", "x", "y"}, run::Service{}},
      {{"install", "--code", "c"}, run::Install{}},
      {{"install"}, run::Install{}},
      {{"uninstall", "now"}, run::Uninstall{}},
      {{"Service"}, run::Window{}},
      {{"INSTALL", "--code", "c"}, run::Window{}},
      {{"Uninstall"}, run::Window{}},
      {{"--config", "x.toml"}, run::Window{}},
      {{"x", "service"}, run::Window{}},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.args), c.mode) << ::testing::PrintToString(c.args);
}

TEST(Entry, FirstOccurrenceRules) {
  struct Case {
    Strings args;
    std::string relaunch;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--config"}, ""},
      {{"--config", "a.toml"}, "--config \"a.toml\""},
      {{"--config", "a.toml", "--config", "b.toml"}, "--config \"a.toml\""},
      {{"x", "--config", "/p/with space/\"q\".toml"}, "--config \"/p/with space/q.toml\""},
      {{"--again", "t", "--config"}, ""},
      {{"--config", "--config", "b.toml"}, "--config \"--config\""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_elevated_args(c.args), c.relaunch) << ::testing::PrintToString(c.args);
}

TEST(Entry, LoadConfigReadsTheFirstFileOnly) {
  vtest::TempDir dir;
  vtest::write_file(dir / "a.toml", "server = \"a.example:1\"\nfingerprint = \"" + FP + "\"\n");
  vtest::write_file(dir / "b.toml", "server = \"b.example:1\"\nfingerprint = \"" + FP + "\"\n");
  const std::string a = (dir / "a.toml").string();
  const std::string b = (dir / "b.toml").string();
  EXPECT_EQ(load_config(Strings{"--config", a, "--config", b}), (Config{"a.example:1", FP}));
  EXPECT_EQ(load_config(Strings{"--config"}), default_config());
  EXPECT_EQ(load_config(Strings{}), default_config());
  EXPECT_FALSE(load_config(Strings{"--config", (dir / "missing.toml").string()}));
}

TEST(Entry, ParseInstallerName) {
  struct Case {
    std::string stem;
    std::optional<InstallerName> name;
  };
  const Case cases[] = {
      {"vantreska-ABCDEFGHJKMN", InstallerName{false, "ABCDEFGHJKMN"}},
      {"Vantreska-abcdefghjkmn (1)", InstallerName{false, "abcdefghjkmn"}},
      {"VANTRESKASETUP-ABCDEFGHJKMN", InstallerName{true, "ABCDEFGHJKMN"}},
      {"vantreskaSetup-23456789abcd", InstallerName{true, "23456789abcd"}},
      {"vantreska-ABCDEFGHJKMNP", std::nullopt},
      {"vantreska-ABCDEFGHJKM", std::nullopt},
      {"vantreska-ABCDEFGHJKMI", std::nullopt},
      {"vantreska-ABCDEFGHJKMO", std::nullopt},
      {"vantreska-abcdefghjkml", std::nullopt},
      {"vantreska-abcdefghjkmo", std::nullopt},
      {"vantreska-ABCDEFGHJKM0", std::nullopt},
      {"vantreska-ABCDEFGHJKM1", std::nullopt},
      {"vantreska_setup-ABCDEFGHJKMN", std::nullopt},
      {"vantreska setup-ABCDEFGHJKMN", std::nullopt},
      {"x-vantreska-ABCDEFGHJKMN", std::nullopt},
      {"vantreska-ABCDEFGHJKMN-x", InstallerName{false, "ABCDEFGHJKMN"}},
      {"vantreska", std::nullopt},
      {"vantreska-", std::nullopt},
      {"other-ABCDEFGHJKMN", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_installer_name(c.stem), c.name) << c.stem;
}

TEST(Entry, ModesWithoutAWindow) {
  struct Case {
    const char* what;
    Strings args;
    TextResult<void> outcome;
    bool elevated_now;
    std::vector<bool> answers;
    TextResult<std::uint32_t> relaunch;
    int exit_code;
    Strings calls;
    Strings shown;
  };
  const std::string done = "notice: " + std::string(texts::INSTALL_DONE);
  const std::string uq = "question: " + std::string(texts::UNINSTALL_QUESTION);
  const std::string declined = "관리자 확인을 받지 못했습니다.";
  const Case cases[] = {
      {"helper ok", {"helper", "--pipe", "p"}, {}, false, {}, 0u, 0, {"helper p"}, {}},
      {"helper error", {"helper", "--pipe", "p"}, text_error("x"), false, {}, 0u, 1, {"helper p"}, {}},
      {"service ok", {"service"}, {}, false, {}, 0u, 0, {"service"}, {}},
      {"service error", {"service", "x"}, text_error("x"), false, {}, 0u, 1, {"service"}, {}},
      {"install",
       {"install", "--code", "c1", "--code", "c2"},
       {},
       false,
       {},
       0u,
       0,
       {"install " + default_config()->server + " c1"},
       {done}},
      {"install ignores --config",
       {"install", "--config", "/nonexistent.toml", "--code", "c1"},
       {},
       false,
       {},
       0u,
       0,
       {"install " + default_config()->server + " c1"},
       {done}},
      {"install failed",
       {"install", "--code", "c1"},
       text_error("망함"),
       false,
       {},
       0u,
       1,
       {"install " + default_config()->server + " c1"},
       {"error: 이 PC를 등록하지 못했습니다.\n\n망함"}},
      {"install without a code value",
       {"install", "--code"},
       {},
       false,
       {},
       0u,
       1,
       {},
       {"error: 이 PC를 등록하지 못했습니다.\n\n등록 코드가 없습니다."}},
      {"install without --code",
       {"install"},
       {},
       false,
       {},
       0u,
       1,
       {},
       {"error: 이 PC를 등록하지 못했습니다.\n\n등록 코드가 없습니다."}},
      {"uninstall elevated",
       {"uninstall"},
       {},
       true,
       {},
       0u,
       0,
       {"uninstall"},
       {"notice: Vantreska 상시 연결을 지웠습니다."}},
      {"uninstall elevated failed",
       {"uninstall"},
       text_error("e"),
       true,
       {},
       0u,
       1,
       {"uninstall"},
       {"error: 지우지 못했습니다.\n\ne"}},
      {"uninstall declined", {"uninstall"}, {}, false, {false}, 0u, 0, {}, {uq}},
      {"uninstall relaunched", {"uninstall"}, {}, false, {true}, 1u, 0, {"elevated waiting [uninstall]"}, {uq}},
      {"uninstall relaunch failed",
       {"uninstall"},
       {},
       false,
       {true},
       text_error(declined),
       0,
       {"elevated waiting [uninstall]"},
       {uq, "error: " + declined}},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.outcome = c.outcome;
    system.elevated_now = c.elevated_now;
    system.elevated = c.relaunch;
    FakeBoxes boxes;
    boxes.answers = c.answers;
    const RunMode mode = dispatch(c.args);
    int code = -1;
    if (const auto* h = std::get_if<run::Helper>(&mode)) code = run_helper_mode(*h, system);
    if (std::holds_alternative<run::Service>(mode)) code = run_service_mode(system);
    if (std::holds_alternative<run::Install>(mode)) code = run_install_mode(c.args, system, boxes);
    if (std::holds_alternative<run::Uninstall>(mode)) code = run_uninstall_mode(system, boxes);
    EXPECT_EQ(code, c.exit_code) << c.what;
    EXPECT_EQ(system.calls, c.calls) << c.what;
    EXPECT_EQ(boxes.shown, c.shown) << c.what;
  }
}

TEST(Entry, WindowModePreparation) {
  const proto::ResumeTicket ticket{"123456789", {}};
  const std::string sq = "question: " + std::string(texts::SETUP_QUESTION);
  struct Case {
    const char* what;
    Strings args;
    std::optional<std::string> stem;
    std::optional<proto::ResumeTicket> ticket;
    std::vector<bool> answers;
    TextResult<std::uint32_t> relaunch;
    std::variant<int, mode::Attended> result;
    Strings calls;
    Strings shown;
  };
  const Case cases[] = {
      {"plain", {}, "vantreska", std::nullopt, {}, 0u, mode::Attended{}, {}, {}},
      {"no stem", {}, std::nullopt, std::nullopt, {}, 0u, mode::Attended{}, {}, {}},
      {"invitation",
       {"--config", "/c.toml"},
       "vantreska-ABCDEFGHJKMN",
       std::nullopt,
       {},
       0u,
       mode::Attended{"--config \"/c.toml\"", "ABCDEFGHJKMN", std::nullopt},
       {},
       {}},
      {"ticket accepted",
       {"--again", "T", "--again", "U"},
       "vantreska",
       ticket,
       {},
       0u,
       mode::Attended{"", std::nullopt, ticket},
       {"ticket T", "clear run once"},
       {}},
      {"ticket refused", {"--again", "bogus"}, "vantreska", std::nullopt, {}, 0u, 0, {"ticket bogus"}, {}},
      {"--again last", {"--again"}, "vantreska", ticket, {}, 0u, mode::Attended{}, {}, {}},
      {"setup declined", {}, "vantreskasetup-ABCDEFGHJKMN", std::nullopt, {false}, 0u, 0, {}, {sq}},
      {"setup relaunched",
       {},
       "VantreskaSetup-ABCDEFGHJKMN (2)",
       std::nullopt,
       {true},
       0u,
       0,
       {"elevated [install --code ABCDEFGHJKMN ]"},
       {sq}},
      {"setup relaunched with --config",
       {"--config", "c.toml"},
       "vantreskasetup-ABCDEFGHJKMN",
       std::nullopt,
       {true},
       0u,
       0,
       {"elevated [install --code ABCDEFGHJKMN --config \"c.toml\"]"},
       {sq}},
      {"setup relaunch declined",
       {},
       "vantreskasetup-ABCDEFGHJKMN",
       std::nullopt,
       {true},
       text_error("관리자 확인을 받지 못했습니다."),
       1,
       {"elevated [install --code ABCDEFGHJKMN ]"},
       {sq, "error: 관리자 확인을 받지 못했습니다."}},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.stem = c.stem;
    system.ticket = c.ticket;
    system.elevated = c.relaunch;
    FakeBoxes boxes;
    boxes.answers = c.answers;
    const auto result = prepare_window(c.args, system, boxes);
    if (const auto* code = std::get_if<int>(&c.result)) {
      ASSERT_TRUE(std::holds_alternative<int>(result)) << c.what;
      EXPECT_EQ(std::get<int>(result), *code) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<WindowStart>(result)) << c.what;
      EXPECT_EQ(std::get<WindowStart>(result).mode, std::get<mode::Attended>(c.result)) << c.what;
    }
    EXPECT_EQ(system.calls, c.calls) << c.what;
    EXPECT_EQ(boxes.shown, c.shown) << c.what;
  }
}

TEST(Entry, ConfigErrorTravelsToTheWindow) {
  FakeSystem system;
  FakeBoxes boxes;
  const auto result = prepare_window(Strings{"--config", "/nonexistent/v.toml"}, system, boxes);
  ASSERT_TRUE(std::holds_alternative<WindowStart>(result));
  EXPECT_FALSE(std::get<WindowStart>(result).config);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST(Entry, WindowShellFailure) {
  FakeBoxes boxes;
  EXPECT_EQ(window_shell_ended({}, boxes), 0);
  EXPECT_EQ(window_shell_ended(text_error("no display"), boxes), 1);
  EXPECT_EQ(boxes.shown, Strings{"error: 이 PC에서는 창을 열지 못했습니다. 담당자에게 알려 주세요.\n\nno display"});
}

}  // namespace
}  // namespace qx_host::entry
