#include "qx_host/elevated_restart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "host_services.hpp"
#include "host_shared.hpp"
#include "testing/temp_dir.hpp"
#include "texts.hpp"

namespace qx_host {
namespace {

using namespace std::chrono_literals;

const std::string TOKEN_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

proto::Bytes32 token_0_to_31() {
  proto::Bytes32 token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
  return token;
}

TEST(SupportNumber, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> digits;
  };
  const Case cases[] = {
      {"123456789", "123456789"},       {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},     {"123\u00a0456\u00a0789", "123456789"},
      {" -123 456-789- ", "123456789"}, {"12345678", std::nullopt},
      {"1234567890", std::nullopt},     {"１２３４５６７８９", std::nullopt},  // full-width digits
      {"12345678a", std::nullopt},      {"123_456_789", std::nullopt},
      {"123\t456789", std::nullopt},    {"", std::nullopt},
      {"123456789\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_support_number(c.text), c.digits) << c.text;
}

TEST(AgainTicket, Table) {
  constexpr std::uint64_t NOW = 1'700'000'000;
  const std::string later = std::to_string(NOW + 1);
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const Case cases[] = {
      {"123456789:" + TOKEN_HEX + ":" + later, true},
      {"123 456 789:" + TOKEN_HEX + ":" + later, true},
      {"123456789:" + upper + ":" + later, true},
      {"123456789:" + TOKEN_HEX + ":" + later + ":extra:pieces", true},
      {"123456789:" + TOKEN_HEX + ":" + later + ": --config /tmp/x.toml", true},  // ignored, never used
      {"123456789:" + TOKEN_HEX + ":" + std::to_string(NOW), false},
      {"123456789:" + TOKEN_HEX.substr(1) + ":" + later, false},
      {"123456789:" + TOKEN_HEX + "0:" + later, false},
      {"123456789:" + TOKEN_HEX.substr(0, 62) + "zz:" + later, false},
      {"123456789:" + TOKEN_HEX.substr(0, 61) + "é:" + later, false},  // 64 bytes, not ASCII
      {"123456789:" + TOKEN_HEX, false},
      {"123456789:" + TOKEN_HEX + ":", false},
      {"123456789:" + TOKEN_HEX + ":-1", false},
      {"123456789:" + TOKEN_HEX + ":+" + later, false},
      {"123456789:" + TOKEN_HEX + ":17000000x1", false},
      {"123456789:" + TOKEN_HEX + ":18446744073709551616", false},
      {"12345678:" + TOKEN_HEX + ":" + later, false},
      {"123456789", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto ticket = parse_again_ticket(c.text, NOW);
    EXPECT_EQ(ticket.has_value(), c.accepted) << c.text;
    if (ticket) {
      EXPECT_EQ(ticket->number, "123456789");
      EXPECT_EQ(ticket->token, token_0_to_31());
    }
  }
  EXPECT_TRUE(parse_again_ticket("123456789:" + TOKEN_HEX + ":18446744073709551615", NOW));
}

TEST(AgainTicket, TextRoundTrips) {
  const proto::ResumeTicket ticket{"987654321", token_0_to_31()};
  const std::string text = again_ticket_text(ticket, 4000);
  EXPECT_EQ(text, "987654321:" + TOKEN_HEX + ":4000");
  const auto back = parse_again_ticket(text, 3999);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ticket);
  EXPECT_FALSE(parse_again_ticket(text, 4000));
}

TEST(UnixNow, WholeSecondsAndZeroBefore1970) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_now(system_clock::time_point(1'700'000'000'999ms)), 1'700'000'000u);
  EXPECT_EQ(unix_now(system_clock::time_point(-5s)), 0u);
  EXPECT_EQ(unix_now(system_clock::time_point(0s)), 0u);
}

std::shared_ptr<HostShared> attended(std::string relaunch_args, std::optional<proto::ResumeTicket> resume) {
  auto shared = new_host_shared(Config{}, mode::Attended{std::move(relaunch_args), std::nullopt, std::move(resume)},
                                nullptr, nullptr);
  shared->services->now = [] { return std::uint64_t{1'000}; };
  return shared;
}

TEST(AgainArgument, Shapes) {
  const proto::ResumeTicket ticket{"123456789", token_0_to_31()};
  EXPECT_EQ(again_argument(*attended("", ticket)), "--again 123456789:" + TOKEN_HEX + ":4600 ");
  EXPECT_EQ(again_argument(*attended("--config \"/etc/v.toml\"", ticket)),
            "--again 123456789:" + TOKEN_HEX + ":4600 --config \"/etc/v.toml\"");
  // Before 1970 the moment counts as 0.
  auto early = attended("", ticket);
  early->services->now = [] { return unix_now(std::chrono::system_clock::time_point(-100s)); };
  EXPECT_EQ(again_argument(*early), "--again 123456789:" + TOKEN_HEX + ":3600 ");
}

TEST(AgainArgument, NoneWithoutTicketInServiceModeOrForANumberThatIsNotNineDigits) {
  EXPECT_EQ(again_argument(*attended("", std::nullopt)), std::nullopt);
  auto service = new_service_shared(Config{}, mode::Registered{"dev", {}}, nullptr);
  EXPECT_EQ(again_argument(*service), std::nullopt);
  for (const std::string& number : std::vector<std::string>{
           "12345678", "1234567890", "123 456 789", "123456789:" + TOKEN_HEX + ":99999999999 --config /x.toml"}) {
    EXPECT_EQ(again_argument(*attended("", proto::ResumeTicket{number, {}})), std::nullopt) << number;
  }
}

TEST(SplitParameters, InvertsQuoteArg) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_parameters(""), V{});
  EXPECT_EQ(split_parameters("  "), V{});
  EXPECT_EQ(split_parameters("install --code abc "), (V{"install", "--code", "abc"}));
  EXPECT_EQ(split_parameters("--config \"/home/kim/my files/v.toml\""), (V{"--config", "/home/kim/my files/v.toml"}));
  EXPECT_EQ(split_parameters("\"\" x"), (V{"", "x"}));
  EXPECT_EQ(split_parameters("\"C:\\dir\\\" y"), (V{"C:\\dir\\", "y"}));  // a backslash is plain
  EXPECT_EQ(split_parameters("a\"b c\"d"), (V{"ab cd"}));
}

TEST(RunElevated, SplitsTheParametersAndHidesWhyItFailed) {
  std::vector<std::string> seen;
  bool waited = false;
  Elevator fake = [&](const std::filesystem::path& program, const std::vector<std::string>& args, bool wait) {
    seen = args;
    seen.insert(seen.begin(), program.string());
    waited = wait;
    return std::expected<std::uint32_t, base::IoError>(7u);
  };
  ExePathSource exe = [] { return base::Result<std::filesystem::path>("/opt/Vantreska/vantreska"); };
  auto code = run_elevated("install --code X --config \"/a b\"", true, fake, exe);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);
  EXPECT_TRUE(waited);
  EXPECT_EQ(seen, (std::vector<std::string>{"/opt/Vantreska/vantreska", "install", "--code", "X", "--config", "/a b"}));

  Elevator declined = [](const std::filesystem::path&, const std::vector<std::string>&, bool) {
    return std::expected<std::uint32_t, base::IoError>(
        std::unexpected(base::IoError{base::IoKind::PermissionDenied, "elevation declined"}));
  };
  EXPECT_EQ(run_elevated("uninstall", true, declined, exe),
            std::unexpected(std::string(texts::ELEVATION_NOT_CONFIRMED)));
  ExePathSource lost = [] {
    return base::Result<std::filesystem::path>(std::unexpected(base::IoError::from_errno(ENOENT)));
  };
  EXPECT_EQ(run_elevated("uninstall", true, fake, lost), std::unexpected(base::os_error_text(ENOENT)));
}

struct ElevationFixture {
  std::mutex mutex;
  std::vector<std::string> argv;
  bool waited = true;
  bool accept = true;
};

void fake_elevation(HostShared& shared, std::shared_ptr<ElevationFixture> fixture) {
  shared.services->own_exe = [] { return base::Result<std::filesystem::path>("/opt/Vantreska/vantreska"); };
  shared.services->elevate = [fixture](const std::filesystem::path& program, const std::vector<std::string>& args,
                                       bool wait) -> std::expected<std::uint32_t, base::IoError> {
    std::lock_guard lock(fixture->mutex);
    fixture->argv = args;
    fixture->argv.insert(fixture->argv.begin(), program.string());
    fixture->waited = wait;
    if (!fixture->accept) return std::unexpected(base::IoError{base::IoKind::PermissionDenied, "declined"});
    return 0u;
  };
}

std::vector<proto::HostMsg> drain(HostMsgQueue::Receiver& rx) {
  std::vector<proto::HostMsg> out;
  while (auto m = rx.try_pop()) out.push_back(std::move(*m));
  return out;
}

TEST(ElevationJob, StartsTheProgramWithTheTicketThenQuitsAfterTheDelay) {
  const proto::ResumeTicket ticket{"123456789", token_0_to_31()};
  int redraws = 0;
  auto shared = new_host_shared(Config{}, mode::Attended{"--config \"/a b.toml\"", std::nullopt, ticket}, nullptr,
                                [&] { ++redraws; });
  shared->services->now = [] { return std::uint64_t{1'000}; };
  shared->services->elevation_quit_delay = 40ms;
  auto fixture = std::make_shared<ElevationFixture>();
  fake_elevation(*shared, fixture);
  auto rx = shared->take_outbox_rx();
  const proto::ViewerId viewer{1};

  const auto started = std::chrono::steady_clock::now();
  elevation_job(shared, viewer);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_FALSE(fixture->waited);
  EXPECT_EQ(fixture->argv, (std::vector<std::string>{"/opt/Vantreska/vantreska", "--again",
                                                     "123456789:" + TOKEN_HEX + ":4600", "--config", "/a b.toml"}));
  EXPECT_TRUE(shared->ui_snapshot().quit);
  EXPECT_EQ(redraws, 1);
  const auto sent = drain(*rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], proto::HostMsg(proto::host::Notice{viewer, std::string(texts::ELEVATION_STARTED)}));
}

TEST(ElevationJob, ADeclineIsToldAndTheProgramGoesOn) {
  auto shared = attended("", proto::ResumeTicket{"123456789", {}});
  auto fixture = std::make_shared<ElevationFixture>();
  fixture->accept = false;
  fake_elevation(*shared, fixture);
  auto rx = shared->take_outbox_rx();
  elevation_job(shared, proto::ViewerId{2});
  EXPECT_FALSE(shared->ui_snapshot().quit);
  EXPECT_EQ(
      drain(*rx),
      (std::vector<proto::HostMsg>{proto::host::Notice{proto::ViewerId{2}, std::string(texts::ELEVATION_DECLINED)}}));
}

TEST(ElevationJob, WithoutTicketNothingHappens) {
  auto shared = attended("", std::nullopt);
  auto fixture = std::make_shared<ElevationFixture>();
  fake_elevation(*shared, fixture);
  auto rx = shared->take_outbox_rx();
  elevation_job(shared, proto::ViewerId{3});
  EXPECT_TRUE(fixture->argv.empty());
  EXPECT_TRUE(drain(*rx).empty());
}

TEST(RunOnce, TheEntryIsPrivateRunsTheCommandOnceAndIsRemoved) {
  vtest::TempDir home;
  const auto entry = home / "autostart" / std::string(RUN_ONCE_FILE_NAME);
  set_run_once(
      "\"/opt/Vantreska/vantreska\" --again 123456789:" + TOKEN_HEX + ":4600 --config \"/home/kim/my $x.toml\"", entry);
  struct stat st{};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vtest::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Vantreska\nNoDisplay=true\n"
            "Exec=\"/opt/Vantreska/vantreska\" \"--again\" \"123456789:" +
                TOKEN_HEX + ":4600\" \"--config\" \"/home/kim/my \\\\$x.toml\"\n");
  clear_run_once(entry);
  EXPECT_FALSE(std::filesystem::exists(entry));
  clear_run_once(entry);  // a second time: nothing to remove, nothing reported
}

TEST(RunOnce, ExecQuotingOfSpecialCharacters) {
  EXPECT_EQ(run_once_entry({"/p", "a\"b", "`c`", "\\d", "100%", "x\ny"}),
            "[Desktop Entry]\nType=Application\nName=Vantreska\nNoDisplay=true\n"
            "Exec=\"/p\" \"a\\\\\"b\" \"\\\\`c\\\\`\" \"\\\\\\\\d\" \"100%%\" \"x\\ny\"\n");
}

// Elevated through pkexec the program runs as root with root's home; the entry must go to the user who asked, as
// theirs, and nothing they linked into their folders may lead root's write elsewhere.
TEST(RunOnce, ElevatedThroughPkexecTheEntryIsTheCallersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write for another user";
  const char* saved = std::getenv("PKEXEC_UID");
  const std::string restore = saved ? saved : "";
  ::setenv("PKEXEC_UID", "65534", 1);
  const auto place = run_once_place();
  ::unsetenv("PKEXEC_UID");
  const auto own = run_once_place();
  if (saved) ::setenv("PKEXEC_UID", restore.c_str(), 1);
  ASSERT_TRUE(std::holds_alternative<platform::UserRecord>(place));
  EXPECT_EQ(std::get<platform::UserRecord>(place).uid, 65534u);
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(own));
  EXPECT_EQ(std::get<std::filesystem::path>(own), run_once_path());

  vtest::TempDir dir;
  const auto home = dir / "kim";
  std::filesystem::create_directories(home / ".config" / "autostart");
  for (const auto& p : {home, home / ".config", home / ".config" / "autostart"})
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  const platform::UserRecord kim{4242, 4242, "kim", home.string(), "/bin/sh"};
  const auto entry = home / std::string(RUN_ONCE_HOME_PATH);
  const auto victim = dir / "victim";
  vtest::write_file(victim, "root's own", 0644);
  std::filesystem::create_symlink(victim, entry);

  set_run_once("\"/opt/Vantreska/vantreska\" --again 123456789:" + TOKEN_HEX + ":4600 ", kim);
  struct stat st{};
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vtest::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Vantreska\nNoDisplay=true\n"
            "Exec=\"/opt/Vantreska/vantreska\" \"--again\" \"123456789:" +
                TOKEN_HEX + ":4600\"\n");
  EXPECT_EQ(vtest::read_file(victim), "root's own");
  clear_run_once(kim);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));

  // ~/.config/autostart swapped for a link to a folder of root's: nothing is written there, and it is logged.
  std::filesystem::remove(home / ".config" / "autostart");
  const auto roots_folder = dir / "roots";
  std::filesystem::create_directory(roots_folder);
  std::filesystem::create_directory_symlink(roots_folder, home / ".config" / "autostart");
  base::log::ScopedCapture log;
  set_run_once("x", kim);
  EXPECT_TRUE(std::filesystem::is_empty(roots_folder));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "다시 켠 뒤 시작하게 하지 못함: \"" + (home / ".config" / "autostart").string() +
                                        "\" is not a folder of uid 4242");
}

TEST(RunOnce, AFailureIsLogged) {
  vtest::TempDir home;
  vtest::write_file(home / "autostart", "a file where the folder should be");
  base::log::ScopedCapture log;
  set_run_once("x", home / "autostart" / std::string(RUN_ONCE_FILE_NAME));
  bool logged = false;
  for (const auto& line : log.lines()) {
    if (line.level == base::log::Level::Warn && line.target == "qx_host::win" &&
        line.message.starts_with("다시 켠 뒤 시작하게 하지 못함: ")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qx_host
