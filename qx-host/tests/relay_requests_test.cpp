#include "relay_requests.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/log.hpp"
#include "host_services.hpp"
#include "runtime/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "text_rules.hpp"
#include "texts.hpp"

namespace qx_host {
namespace {

using namespace std::chrono_literals;
using proto::HostMsg;
using Msgs = std::vector<HostMsg>;
using Kinds = std::vector<RequestKind>;

const proto::ViewerId V1{1};
const proto::ViewerId V2{2};
const std::string CODE = "abcdefghijkm";  // 12 characters of the setup-code alphabet
const std::string EXE = "/opt/Vantreska/vantreska";

HostMsg notice(const proto::ViewerId& v, std::string_view text) { return proto::host::Notice{v, std::string(text)}; }
HostMsg deny(const proto::ViewerId& v) { return proto::host::Deny{v}; }

class FakeMessenger final : public platform::ConsoleMessenger {
 public:
  void show(std::string_view title, std::string_view text) override {
    std::unique_lock lock(mutex_);
    shown_.emplace_back(std::string(title), std::string(text));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> shown_;
  bool hold_ = false;
};

struct Elevations {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  std::optional<std::uint32_t> exit_code = 0;  // none: declined
};

// A host of either mode on a runtime of its own, its outbox read by the test. The relay's address is
// nowhere, so a session that starts fails its bridge at once.
class Host {
 public:
  explicit Host(HostMode mode) {
    if (std::holds_alternative<mode::Attended>(mode)) {
      shared = new_host_shared(Config{"127.0.0.1:1", ""}, std::move(mode), nullptr, [this] { ++redraws; });
    } else {
      shared = new_service_shared(Config{"127.0.0.1:1", ""}, std::move(mode), nullptr);
    }
    rx.emplace(std::move(*shared->take_outbox_rx()));
    shared->set_runtime(runtime.handle());
    auto& s = *shared->services;
    s.is_elevated = [this] { return elevated.load(); };
    s.messenger = &messenger;
    s.now = [] { return std::uint64_t{1'000}; };
    s.elevation_quit_delay = 1ms;
    s.own_exe = [this]() -> base::Result<std::filesystem::path> {
      if (!exe_known) return std::unexpected(base::IoError::from_errno(ENOENT));
      return std::filesystem::path(EXE);
    };
    s.run_once_entry = [this] { return home / "autostart" / std::string(RUN_ONCE_FILE_NAME); };
    s.relay.connect = 200ms;
    s.elevate = [e = elevations](const std::filesystem::path& program, const std::vector<std::string>& args,
                                 bool) -> std::expected<std::uint32_t, base::IoError> {
      std::lock_guard lock(e->mutex);
      auto call = args;
      call.insert(call.begin(), program.string());
      e->calls.push_back(std::move(call));
      if (!e->exit_code) return std::unexpected(base::IoError{base::IoKind::PermissionDenied, "declined"});
      return *e->exit_code;
    };
  }
  ~Host() { runtime.shutdown(0ms); }

  Msgs sent() {
    Msgs out;
    while (auto m = rx->try_pop()) out.push_back(std::move(*m));
    return out;
  }
  // Waits for `n` messages (jobs send from the blocking pool).
  Msgs sent_eventually(std::size_t n) {
    Msgs out;
    (void)vtest::eventually([&] {
      while (auto m = rx->try_pop()) out.push_back(std::move(*m));
      return out.size() >= n;
    });
    return out;
  }
  Kinds pending() const {
    Kinds k;
    for (const auto& p : shared->pending_requests()) k.push_back(p.kind);
    return k;
  }
  void session_for(const proto::ViewerId& v, std::string name = "Kim") { (void)shared->add_peer(v, name, {}); }
  void handle(proto::RelayMsg msg) { handle_relay_msg(*shared, std::move(msg)); }

  rt::Runtime runtime{rt::RuntimeOptions{2, "req-test", {}}};
  std::shared_ptr<HostShared> shared;
  std::optional<HostMsgQueue::Receiver> rx;
  std::atomic<int> redraws = 0;
  std::atomic<bool> elevated = false;
  bool exe_known = true;
  FakeMessenger messenger;
  std::shared_ptr<Elevations> elevations = std::make_shared<Elevations>();
  vtest::TempDir home;
};

HostMode window_mode() { return mode::Attended{"", std::nullopt, proto::ResumeTicket{"123456789", {}}}; }
HostMode service_mode() { return mode::Registered{"dev-1", {}}; }

TEST(RelayRequests, TableByModeSessionElevationAndWhatIsPending) {
  struct Case {
    std::string what;
    bool window;
    bool session;
    bool elevated;
    Kinds before;  // pending already, from V2
    proto::RelayMsg msg;
    Msgs sent;
    Kinds pending;
  };
  using namespace proto::relay;
  using K = RequestKind;
  const Case cases[] = {
      {"connect asks", true, false, false, {}, ConnectRequest{V1, "Kim"}, {}, {K::Connect}},
      {"a second connect is denied",
       true,
       false,
       false,
       {K::Connect},
       ConnectRequest{V1, "Kim"},
       {deny(V1)},
       {K::Connect}},
      {"call asks and tells",
       true,
       true,
       false,
       {},
       Sound{V1, proto::VoiceMode::Call},
       {notice(V1, texts::CALL_ASKED)},
       {K::Call}},
      {"a second call",
       true,
       true,
       false,
       {K::Call},
       Sound{V1, proto::VoiceMode::Call},
       {notice(V1, texts::ALREADY_ASKING), deny(V1)},
       {K::Call}},
      {"call beside a connect",
       true,
       true,
       false,
       {K::Connect},
       Sound{V1, proto::VoiceMode::Call},
       {notice(V1, texts::CALL_ASKED)},
       {K::Connect, K::Call}},
      {"full",
       true,
       true,
       false,
       {K::Connect, K::Elevate, K::Register, K::Call},
       Sound{V1, proto::VoiceMode::Call},
       {notice(V1, texts::ALREADY_ASKING), deny(V1)},
       {K::Connect, K::Elevate, K::Register, K::Call}},
      {"call without session", true, false, false, {}, Sound{V1, proto::VoiceMode::Call}, {}, {}},
      // The voice session starts at once and finds no relay at this address.
      {"listen needs no prompt",
       true,
       true,
       false,
       {},
       Sound{V1, proto::VoiceMode::Listen},
       {notice(V1, texts::RELAY_UNREACHABLE), deny(V1)},
       {}},
      {"stop", true, true, false, {}, Sound{V1, proto::VoiceMode::Stop}, {}, {}},
      {"elevate while elevated", true, true, true, {}, Elevate{V1}, {notice(V1, texts::ALREADY_ELEVATED)}, {}},
      {"elevate asks", true, true, false, {}, Elevate{V1}, {}, {K::Elevate}},
      {"a second elevate",
       true,
       true,
       false,
       {K::Elevate},
       Elevate{V1},
       {notice(V1, texts::ALREADY_ASKING)},
       {K::Elevate}},
      {"elevate without session", true, false, true, {}, Elevate{V1}, {}, {}},
      {"register asks", true, true, false, {}, RegisterRequest{V1, CODE, "x"}, {}, {K::Register}},
      {"register with 11 characters", true, true, false, {}, RegisterRequest{V1, CODE.substr(1), ""}, {}, {}},
      {"register with an l", true, true, false, {}, RegisterRequest{V1, "abcdefghijkl", ""}, {}, {}},
      {"a second register",
       true,
       true,
       false,
       {K::Register},
       RegisterRequest{V1, CODE, ""},
       {notice(V1, texts::ALREADY_ASKING)},
       {K::Register}},
      {"register without session", true, false, false, {}, RegisterRequest{V1, CODE, ""}, {}, {}},
      {"wake in window mode", true, false, false, {}, WakeOnLan{{1, 2, 3, 4, 5, 6}}, {}, {}},
      {"device registered", true, false, false, {}, DeviceRegistered{"id", {}}, {}, {}},
      {"service listen",
       false,
       true,
       false,
       {},
       Sound{V1, proto::VoiceMode::Listen},
       {notice(V1, texts::NO_SOUND_WHEN_REGISTERED), deny(V1)},
       {}},
      {"service call",
       false,
       true,
       false,
       {},
       Sound{V1, proto::VoiceMode::Call},
       {notice(V1, texts::NO_SOUND_WHEN_REGISTERED), deny(V1)},
       {}},
      {"service sound without session", false, false, false, {}, Sound{V1, proto::VoiceMode::Call}, {}, {}},
      {"service stop", false, true, false, {}, Sound{V1, proto::VoiceMode::Stop}, {}, {}},
      {"service elevate elevated", false, true, true, {}, Elevate{V1}, {notice(V1, texts::ALREADY_ELEVATED)}, {}},
      {"service elevate", false, true, false, {}, Elevate{V1}, {}, {}},
      {"service register", false, true, false, {}, RegisterRequest{V1, CODE, ""}, {}, {}},
      {"service prepare restart", false, true, false, {}, PrepareRestart{V1}, {}, {}},
  };
  for (const auto& c : cases) {
    Host host(c.window ? window_mode() : service_mode());
    host.elevated = c.elevated;
    if (c.session) host.session_for(V1);
    for (const auto kind : c.before) ASSERT_TRUE(host.shared->add_pending(V2, "Lee", kind, ""));
    host.handle(c.msg);
    EXPECT_EQ(host.sent_eventually(c.sent.size()), c.sent) << c.what;
    EXPECT_EQ(host.pending(), c.pending) << c.what;
    EXPECT_EQ(*host.shared->prompt_pending, !c.pending.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(host.home / "autostart")) << c.what;
  }
}

TEST(RelayRequests, AssignedShowsTheNumberInGroupsKeepsFortyCharactersAndReplacesTheTicket) {
  Host host(window_mode());
  const std::string label(50, 'L');
  proto::Bytes32 token{};
  token[0] = 9;
  host.handle(proto::relay::Assigned{"987654321", token, label + "\x01"});
  const auto snap = host.shared->ui_snapshot();
  EXPECT_EQ(snap.status, HostStatus(status::Waiting{"987 654 321"}));
  EXPECT_EQ(snap.label, std::string(40, 'L'));
  EXPECT_EQ(host.shared->resume(), (proto::ResumeTicket{"987654321", token}));
  EXPECT_EQ(host.redraws, 1);
}

TEST(RelayRequests, BadViewerNamesBecomeTheFallback) {
  for (const std::string& name : {std::string(), std::string(129, 'k'), std::string("Kim\x1b")}) {
    Host host(window_mode());
    host.handle(proto::relay::ConnectRequest{V1, name});
    EXPECT_EQ(host.shared->ui_snapshot().prompt, (Prompt{RequestKind::Connect, "담당자"}));
  }
  EXPECT_EQ(sanitize_peer_name(std::string(128, 'k')), std::string(128, 'k'));
}

TEST(RelayRequests, WindowChatIsLoggedCutAndCleanedWithoutASessionCheck) {
  Host host(window_mode());
  std::string text = "a\x07\nb" + std::string(1995, 'x') + "한";  // 2001 bytes before cleaning
  host.handle(proto::relay::Chat{V1, "", text});
  const auto chat = host.shared->ui_snapshot().chat;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0], (ChatLine{"a\nb" + std::string(1995, 'x'), "담당자"}));
  EXPECT_TRUE(host.sent().empty());
  EXPECT_TRUE(host.messenger.shown().empty());
}

TEST(RelayRequests, ServiceChatBecomesAConsoleMessageAndIsBounded) {
  Host host(service_mode());
  host.handle(proto::relay::Chat{V1, "Kim", "hello\x01"});
  ASSERT_TRUE(vtest::eventually([&] { return host.messenger.shown().size() == 1; }));
  EXPECT_EQ(host.messenger.shown()[0], (std::pair<std::string, std::string>{"Kim (원격 지원)", "hello"}));
  EXPECT_TRUE(host.shared->ui_snapshot().chat.empty());
  // The first box is shown before its job has ended; until it has, it still takes one of the places.
  ASSERT_TRUE(vtest::eventually([&] { return *host.shared->services->console_messages_running == 0; }));

  base::log::ScopedCapture log(base::log::Level::Debug);
  host.messenger.hold(true);
  // A failed check below must not leave the held jobs blocking the host's end.
  struct Release {
    FakeMessenger& m;
    ~Release() { m.hold(false); }
  } release{host.messenger};
  for (int i = 0; i < 10; ++i) host.handle(proto::relay::Chat{V1, "Kim", std::to_string(i)});
  ASSERT_TRUE(vtest::eventually([&] { return host.messenger.shown().size() == 1 + CONSOLE_MESSAGE_JOBS; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.messenger.shown().size(), 1 + CONSOLE_MESSAGE_JOBS);
  EXPECT_TRUE(log.contains("console message dropped"));
  host.messenger.hold(false);
  ASSERT_TRUE(vtest::eventually([&] { return *host.shared->services->console_messages_running == 0; }));
  host.handle(proto::relay::Chat{V1, "Kim", "after"});
  ASSERT_TRUE(vtest::eventually([&] { return host.messenger.shown().back().second == "after"; }));
}

TEST(RelayRequests, ServiceWakeOnLanSendsThreeMagicPacketsToTheInjectedPlace) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  const proto::MacAddress mac{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  for (const bool window : {true, false}) {
    Host host(window ? window_mode() : service_mode());
    host.shared->services->wake_on_lan_to = platform::UdpDestination{{127, 0, 0, 1}, ntohs(a.sin_port)};
    host.handle(proto::relay::WakeOnLan{mac});
    std::vector<std::string> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, window ? 100 : 2000) <= 0 || got.size() == 3) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    if (window) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    std::string packet(6, '\xFF');
    for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    EXPECT_EQ(got, (std::vector<std::string>(3, packet)));
  }
  ::close(fd);
}

TEST(RelayRequests, ViewerGoneDropsItsPromptAndCancelsItsSession) {
  Host host(window_mode());
  host.handle(proto::relay::ConnectRequest{V1, "Kim"});
  ASSERT_TRUE(*host.shared->prompt_pending);
  rt::CancellationToken session;
  (void)host.shared->add_peer(V2, "Lee", session);
  host.handle(proto::relay::ViewerGone{V1});
  EXPECT_FALSE(host.shared->ui_snapshot().prompt);
  EXPECT_FALSE(*host.shared->prompt_pending);
  EXPECT_FALSE(session.is_cancelled());
  host.handle(proto::relay::ViewerGone{V2});
  EXPECT_TRUE(session.is_cancelled());
  EXPECT_TRUE(host.sent().empty());
}

TEST(RelayRequests, PrepareRestartWritesTheRunOnceEntryOrLogsAnUnknownPath) {
  Host host(window_mode());
  host.session_for(V1);
  host.handle(proto::relay::PrepareRestart{V2});  // no session: nothing
  const auto entry = host.home / "autostart" / std::string(RUN_ONCE_FILE_NAME);
  EXPECT_FALSE(std::filesystem::exists(entry));
  host.handle(proto::relay::PrepareRestart{V1});
  const std::string text = vtest::read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + EXE + "\" \"--again\" \"123456789:" + std::string(64, '0') + ":4600\"\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(host.sent().empty());

  std::filesystem::remove(entry);
  host.exe_known = false;
  base::log::ScopedCapture log;
  host.handle(proto::relay::PrepareRestart{V1});
  EXPECT_FALSE(std::filesystem::exists(entry));
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged |= line.level == base::log::Level::Warn && line.target == "qx_host" &&
              line.message == "제 자리를 알 수 없음: " + base::os_error_text(ENOENT);
  }
  EXPECT_TRUE(logged);
}

TEST(AnswerConsent, NothingPendingChangesNothing) {
  Host host(window_mode());
  host.shared->answer_consent(true);
  EXPECT_EQ(host.redraws, 0);
  EXPECT_TRUE(host.sent().empty());
}

TEST(AnswerConsent, RefusalsAnswerByKindInOrder) {
  Host host(window_mode());
  host.session_for(V1);
  ASSERT_TRUE(host.shared->add_pending(V1, "Kim", RequestKind::Connect, ""));
  ASSERT_TRUE(host.shared->add_pending(V1, "Kim", RequestKind::Call, ""));
  ASSERT_TRUE(host.shared->add_pending(V1, "Kim", RequestKind::Elevate, ""));
  ASSERT_TRUE(host.shared->add_pending(V1, "Kim", RequestKind::Register, CODE));
  const int before = host.redraws;
  for (int i = 0; i < 4; ++i) host.shared->answer_consent(false);
  EXPECT_EQ(host.redraws, before + 4);
  EXPECT_EQ(host.sent(), (Msgs{deny(V1), notice(V1, texts::REFUSED), deny(V1), notice(V1, texts::REFUSED),
                               notice(V1, texts::REFUSED)}));
  EXPECT_FALSE(*host.shared->prompt_pending);
  EXPECT_TRUE(host.elevations->calls.empty());
}

TEST(AnswerConsent, WithoutARuntimeTheAnswerIsDropped) {
  auto shared = new_host_shared(Config{}, window_mode(), nullptr, nullptr);
  auto rx = shared->take_outbox_rx();
  ASSERT_TRUE(shared->add_pending(V1, "Kim", RequestKind::Connect, ""));
  shared->answer_consent(false);
  EXPECT_FALSE(rx->try_pop());
  EXPECT_FALSE(shared->ui_snapshot().prompt);
}

TEST(AnswerConsent, AcceptedElevationRestartsWithTheTicketAndQuits) {
  Host host(window_mode());
  ASSERT_TRUE(host.shared->add_pending(V1, "Kim", RequestKind::Elevate, ""));
  host.shared->answer_consent(true);
  EXPECT_EQ(host.sent_eventually(1), (Msgs{notice(V1, texts::ELEVATION_STARTED)}));
  ASSERT_TRUE(vtest::eventually([&] { return host.shared->ui_snapshot().quit; }));
  std::lock_guard lock(host.elevations->mutex);
  ASSERT_EQ(host.elevations->calls.size(), 1u);
  EXPECT_EQ(host.elevations->calls[0],
            (std::vector<std::string>{EXE, "--again", "123456789:" + std::string(64, '0') + ":4600"}));
}

TEST(AnswerConsent, AcceptedRegistrationRunsTheInstallerAndReportsItsOutcome) {
  struct Case {
    std::optional<std::uint32_t> exit_code;
    std::string_view outcome;
  };
  for (const auto& c :
       {Case{0, texts::REGISTERED}, Case{1, texts::REGISTER_FAILED}, Case{std::nullopt, texts::REGISTER_DECLINED}}) {
    Host host(mode::Attended{"--config \"/home/kim/v.toml\"", std::nullopt, std::nullopt});
    host.elevations->exit_code = c.exit_code;
    ASSERT_TRUE(host.shared->add_pending(V1, "Kim", RequestKind::Register, CODE));
    host.shared->answer_consent(true);
    EXPECT_EQ(host.sent_eventually(2), (Msgs{notice(V1, texts::REGISTERING), notice(V1, c.outcome)}));
    std::lock_guard lock(host.elevations->mutex);
    ASSERT_EQ(host.elevations->calls.size(), 1u);
    EXPECT_EQ(host.elevations->calls[0],
              (std::vector<std::string>{EXE, "install", "--code", CODE, "--config", "/home/kim/v.toml"}));
  }
}

TEST(SendChat, TrimsCutsSendsToEveryPeerAndLogs) {
  Host host(window_mode());
  host.shared->send_chat(" \t\u3000\n");
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(host.redraws, 0);
  host.shared->send_chat("\u00a0 안녕 \n");  // no peer: logged all the same
  EXPECT_TRUE(host.sent().empty());
  host.session_for(V1);
  host.session_for(V2, "Lee");
  const std::string longer = std::string(1999, 'x') + "한";
  host.shared->send_chat(longer);
  const std::string cut(1999, 'x');
  EXPECT_EQ(host.sent(), (Msgs{proto::host::Chat{V1, cut}, proto::host::Chat{V2, cut}}));
  const auto chat = host.shared->ui_snapshot().chat;
  EXPECT_EQ(chat, (std::vector<ChatLine>{{"안녕", std::nullopt}, {cut, std::nullopt}}));
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x\u3000", "x"},
      {"  a  b  ", "a  b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {" \xff ", "\xff"},                  // bytes that are not UTF-8 are kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace qx_host
