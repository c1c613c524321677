// Viewers through the stand-in relay to the real agent inside the host: consent, the bridge, the
// shared agent instance and its end, chat both ways, and service mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>

#include "agent_bridge.hpp"
#include "base/log.hpp"
#include "host_loop_support.hpp"
#include "host_services.hpp"
#include "peers/relay.hpp"
#include "peers/viewer.hpp"
#include "registration.hpp"
#include "support.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "texts.hpp"

namespace qx_host::test {
namespace {

constexpr milliseconds LONG_WAIT = 20s;  // a guard, not a timing

std::string digits_of(std::string grouped) {
  std::erase(grouped, ' ');
  return grouped;
}

// What is known of the agent while it runs, copied so the test holds no reference to it.
struct AgentSeen {
  std::string fingerprint;
  std::filesystem::path folder;
  std::uint16_t port = 0;
};

class HostSessions : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{2, "sessions-test", {}}};
  rt::CancellationToken token;
  std::unique_ptr<peers::Relay> relay = stand_in_relay();
  std::shared_ptr<HostShared> shared;
  std::optional<std::future<std::optional<std::monostate>>> loop;

  void start(HostMode mode) {
    Config config{relay->address(), relay->fingerprint()};
    if (std::holds_alternative<mode::Attended>(mode)) {
      shared = new_host_shared(config, std::move(mode), nullptr, [] {});
    } else {
      shared = new_service_shared(config, std::move(mode), nullptr);
    }
    stand_in_services(*shared->services);
    loop.emplace(start_on(runtime, run_host_loop(shared, token, runtime.handle(), stand_in_loop_options())));
  }
  std::string number() {
    std::string shown;
    const bool waiting = vtest::eventually(
        [&] {
          const auto st = shared->ui_snapshot().status;
          if (const auto* w = std::get_if<status::Waiting>(&st)) shown = w->number;
          return !shown.empty();
        },
        LONG_WAIT);
    EXPECT_TRUE(waiting);
    return digits_of(shown);
  }
  peers::RelayAccess access() const { return peers::RelayAccess{relay->address(), relay->fingerprint()}; }
  peers::ViewerRequest ask(peers::Target target, std::string name) {
    auto request = peers::ViewerRequest::connect(access(), std::move(target), std::move(name));
    if (!request) {
      ADD_FAILURE() << request.error().text;
      std::abort();
    }
    return std::move(*request);
  }
  bool prompt_is(std::optional<Prompt> expected) {
    return vtest::eventually([&] { return shared->ui_snapshot().prompt == expected; }, LONG_WAIT);
  }
  std::optional<AgentSeen> agent_seen() {
    auto instance = shared->agent.instance.lock();
    if (!instance) return std::nullopt;
    return AgentSeen{instance->fingerprint, instance->temp_dir.path(), instance->listen_addr.port()};
  }
  bool agent_gone(const AgentSeen& seen) {
    return vtest::eventually(
        [&] {
          const auto listening = vtest::run_process({"ss", "-Hltn", "sport = :" + std::to_string(seen.port)});
          return shared->agent.instance.expired() && !std::filesystem::exists(seen.folder) &&
                 listening.exit_code == 0 && listening.out.empty();
        },
        LONG_WAIT);
  }
  std::size_t peers() const { return shared->ui_snapshot().peer_names.size(); }

  ~HostSessions() override {
    token.cancel();
    if (loop) (void)loop->wait_for(LONG_WAIT);
    runtime.shutdown(0ms);
  }
};

bool logged_bridge_failure(const base::log::ScopedCapture& log, std::string_view text) {
  for (const auto& line : log.lines()) {
    if (line.level == base::log::Level::Warn && line.target == "qx_host" &&
        line.message == "화면을 열지 못함: " + std::string(text)) {
      return true;
    }
  }
  return false;
}

bool any_bridge_failure(const base::log::ScopedCapture& log) { return log.contains("화면을 열지 못함"); }

TEST_F(HostSessions, ConsentBridgeLoginChatAndOneAgentForViewersAtTheSameTime) {
  base::log::ScopedCapture log(base::log::Level::Warn);
  start(mode::Attended{});
  const std::string support = number();

  auto kim = ask(peers::target::Number{support}, "Kim");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Kim"}));
  EXPECT_TRUE(*shared->prompt_pending);
  auto lee = ask(peers::target::Number{support}, "Lee");
  auto refused = lee.wait_for<peers::event::Denied>(LONG_WAIT);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, peers::DenyReason::Refused);

  shared->answer_consent(true);
  auto bridged = kim.wait_for<peers::event::Bridged>(LONG_WAIT);
  ASSERT_TRUE(bridged);
  const auto& bridge = bridged->bridge;
  EXPECT_EQ(bridge.user, "Kim");
  EXPECT_EQ(bridge.password.size(), 64u);
  EXPECT_EQ(bridge.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shared->ui_snapshot().peer_names, std::vector<std::string>{"Kim"});
  EXPECT_FALSE(*shared->prompt_pending);

  auto session = peers::AgentSession::open(bridge, "Kim");
  ASSERT_TRUE(session) << session.error().text;  // TLS pinned to Bridge.fingerprint, Welcome, AuthOk
  const auto seen = agent_seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->fingerprint, bridge.fingerprint);
  const auto listening = vtest::run_process({"ss", "-Hltn", "sport = :" + std::to_string(seen->port)});
  EXPECT_NE(listening.out.find("127.0.0.1:" + std::to_string(seen->port) + " "), std::string::npos) << listening.out;
  EXPECT_EQ(std::count(listening.out.begin(), listening.out.end(), '\n'), 1) << listening.out;  // on no other address

  // What openssl itself sees on the agent's listener, and the hash in the agent's accounts file.
  const auto presented = vtest::run_process({"sh", "-c",
                                             "openssl s_client -connect 127.0.0.1:" + std::to_string(seen->port) +
                                                 " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"});
  EXPECT_EQ(presented.out, "sha256 Fingerprint=" + bridge.fingerprint + "\n");
  const auto checked = vtest::run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys\nfrom argon2 import PasswordHasher\nusers = json.load(open(sys.argv[1]))['users']\n"
       "print(PasswordHasher().verify(users['Kim'], sys.stdin.readline().strip()))\n",
       (seen->folder / "accounts.json").string()},
      bridge.password + "\n");
  EXPECT_EQ(checked.out, "True\n") << checked.err;

  // Chat both ways.
  ASSERT_TRUE(kim.chat("hello"));
  ASSERT_TRUE(vtest::eventually([&] { return shared->ui_snapshot().chat == std::vector<ChatLine>{{"hello", "Kim"}}; },
                                LONG_WAIT));
  shared->send_chat("  안녕  ");
  auto reply = kim.wait_for<peers::event::Chat>(LONG_WAIT);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "안녕");

  // A call asks the customer; refused, the notice comes before the Deny that ends the voice part.
  ASSERT_TRUE(kim.sound(proto::VoiceMode::Call));
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Call, "Kim"}));
  auto asked = kim.wait_for<peers::event::Notice>(LONG_WAIT);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text, texts::CALL_ASKED);
  shared->answer_consent(false);
  auto told = kim.next_event(LONG_WAIT);
  ASSERT_TRUE(told && std::holds_alternative<peers::event::Notice>(*told));
  EXPECT_EQ(std::get<peers::event::Notice>(*told).text, texts::REFUSED);
  auto ended = kim.next_event(LONG_WAIT);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<peers::event::VoiceEnded>(*ended)) << ended->index();

  // Elevate while this process is elevated: only the notice.
  shared->services->is_elevated = [] { return true; };
  ASSERT_TRUE(kim.elevate());
  auto elevated = kim.wait_for<peers::event::Notice>(LONG_WAIT);
  ASSERT_TRUE(elevated);
  EXPECT_EQ(elevated->text, texts::ALREADY_ELEVATED);

  // A second viewer while the first is connected uses the same agent; the same name, the same password.
  auto kim2 = ask(peers::target::Number{support}, "Kim");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Kim"}));
  shared->answer_consent(true);
  auto bridged2 = kim2.wait_for<peers::event::Bridged>(LONG_WAIT);
  ASSERT_TRUE(bridged2);
  EXPECT_EQ(bridged2->bridge.fingerprint, bridge.fingerprint);
  EXPECT_EQ(bridged2->bridge.password, bridge.password);
  auto session2 = peers::AgentSession::open(bridged2->bridge, "Kim");
  ASSERT_TRUE(session2) << session2.error().text;
  EXPECT_EQ(peers(), 2u);

  // The first leaves: the agent lives on for the second.
  session->shutdown_send();
  EXPECT_TRUE(session->wait_closed(LONG_WAIT));
  kim.leave();
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 1; }, LONG_WAIT));
  EXPECT_FALSE(shared->agent.instance.expired());
  EXPECT_FALSE(shared->ui_snapshot().chat.empty());  // a peer remains

  // The second leaves: the agent, its listener and its folder go.
  session2->shutdown_send();
  EXPECT_TRUE(session2->wait_closed(LONG_WAIT));
  kim2.leave();
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 0; }, LONG_WAIT));
  EXPECT_TRUE(agent_gone(*seen));
  EXPECT_TRUE(shared->ui_snapshot().chat.empty());

  // A third viewer meets a new agent.
  auto park = ask(peers::target::Number{support}, "Park");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Park"}));
  shared->answer_consent(true);
  auto bridged3 = park.wait_for<peers::event::Bridged>(LONG_WAIT);
  ASSERT_TRUE(bridged3);
  EXPECT_NE(bridged3->bridge.fingerprint, bridge.fingerprint);
  EXPECT_FALSE(any_bridge_failure(log));
}

TEST_F(HostSessions, TheViewerClosingEndsTheBridgeQuietlyAPinFailureIsDenied) {
  base::log::ScopedCapture log(base::log::Level::Warn);
  start(mode::Attended{});
  const std::string support = number();

  auto kim = ask(peers::target::Number{support}, "Kim");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Kim"}));
  shared->answer_consent(true);
  auto bridged = kim.wait_for<peers::event::Bridged>(LONG_WAIT);
  ASSERT_TRUE(bridged);
  auto session = peers::AgentSession::open(bridged->bridge, "Kim");
  ASSERT_TRUE(session) << session.error().text;
  const auto seen = agent_seen();
  ASSERT_TRUE(seen);
  session->shutdown_send();  // the viewer's close_notify reaches the agent as the end of its input
  EXPECT_TRUE(session->wait_closed(LONG_WAIT));
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 0; }, LONG_WAIT));
  EXPECT_TRUE(agent_gone(*seen));
  EXPECT_FALSE(any_bridge_failure(log));

  // The bridge's relay connection presents another certificate.
  auto lee = ask(peers::target::Number{support}, "Lee");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Lee"}));
  relay->misbehave(peers::Misbehaviour::WrongCert);
  shared->answer_consent(true);
  auto denied = lee.wait_for<peers::event::Denied>(LONG_WAIT);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->reason, peers::DenyReason::Refused);
  EXPECT_TRUE(logged_bridge_failure(log, texts::RELAY_PIN_FAILED));
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 0 && shared->agent.instance.expired(); }, LONG_WAIT));

  // The viewer goes while the bridge's relay connection is still being opened: no Deny, no warning.
  auto park = ask(peers::target::Number{support}, "Park");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Park"}));
  relay->misbehave(peers::Misbehaviour::TcpBlackHole);
  const auto warnings = log.lines().size();
  shared->answer_consent(true);
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 1; }, LONG_WAIT));
  park.leave();
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 0 && shared->agent.instance.expired(); }, LONG_WAIT));
  EXPECT_EQ(log.lines().size(), warnings);
}

TEST_F(HostSessions, TheHostsEndRunsEveryBridgesEndingBeforeTheRuntimeStops) {
  base::log::ScopedCapture log(base::log::Level::Debug);
  start(mode::Attended{});
  const std::string support = number();
  std::vector<peers::ViewerRequest> viewers;
  std::vector<peers::AgentSession> logged_in;
  for (std::string name : {"Kim", "Lee"}) {
    viewers.push_back(ask(peers::target::Number{support}, name));
    ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, name}));
    shared->answer_consent(true);
    auto bridged = viewers.back().wait_for<peers::event::Bridged>(LONG_WAIT);
    ASSERT_TRUE(bridged);
    auto session = peers::AgentSession::open(bridged->bridge, name);
    ASSERT_TRUE(session) << session.error().text;
    logged_in.push_back(std::move(*session));
  }
  const auto seen = agent_seen();
  ASSERT_TRUE(seen);
  ASSERT_EQ(shared->sessions.running(), 2u);

  // What the window's close does: cancel the loop, await it, stop the runtime at once.
  token.cancel();
  ASSERT_EQ(loop->wait_for(LONG_WAIT), std::future_status::ready);
  runtime.shutdown(0ms);
  std::size_t endings = 0;
  for (const auto& line : log.lines()) {
    if (line.target == "qx_host" && line.message.starts_with("viewer session ") && line.message.ends_with(" ended")) {
      ++endings;
    }
  }
  EXPECT_EQ(endings, 2u);
  EXPECT_EQ(peers(), 0u);
  EXPECT_EQ(shared->sessions.running(), 0u);
  EXPECT_TRUE(shared->agent.instance.expired());
  EXPECT_FALSE(std::filesystem::exists(seen->folder));
}

TEST_F(HostSessions, AnAgentThatCannotBeMadeIsLoggedAndDeniedAndTriedAgainForTheNextViewer) {
  base::log::ScopedCapture log(base::log::Level::Warn);
  start(mode::Attended{});
  const std::string support = number();
  vtest::TempDir parent;
  const auto missing = parent / "gone";
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto kim = ask(peers::target::Number{support}, "Kim");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Kim"}));
  shared->answer_consent(true);
  auto denied = kim.wait_for<peers::event::Denied>(LONG_WAIT);
  if (previous != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(denied);
  EXPECT_TRUE(logged_bridge_failure(log, base::os_error_text(ENOENT))) << log.lines().size();
  ASSERT_TRUE(vtest::eventually([&] { return peers() == 0; }, LONG_WAIT));

  auto lee = ask(peers::target::Number{support}, "Lee");
  ASSERT_TRUE(prompt_is(Prompt{RequestKind::Connect, "Lee"}));
  shared->answer_consent(true);
  EXPECT_TRUE(lee.wait_for<peers::event::Bridged>(LONG_WAIT));
}

TEST_F(HostSessions, ServiceModeBridgesAtOnceRefusesSoundAndShowsChatOnTheConsole) {
  base::log::ScopedCapture log(base::log::Level::Warn);
  const std::string code = relay->issue_setup_code();
  auto registered = on_strand(runtime, register_device(Config{relay->address(), relay->fingerprint()}, code,
                                                       fast_net(runtime), [] { return proto::SystemInfo{}; }));
  ASSERT_TRUE(registered) << registered.error();

  struct Console final : platform::ConsoleMessenger {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
    void show(std::string_view title, std::string_view text) override {
      std::lock_guard lock(mutex);
      shown.emplace_back(title, text);
    }
  } console;
  start(mode::Registered{registered->id, registered->secret});
  shared->services->messenger = &console;
  ASSERT_TRUE(vtest::eventually(
      [&] {
        for (const auto& h : relay->hosts()) {
          if (h.device == registered->id && h.online) return true;
        }
        return false;
      },
      LONG_WAIT));

  // Two viewers at the same moment: no prompt, one agent for both.
  auto kim = ask(peers::target::Device{registered->id}, "Kim");
  auto lee = ask(peers::target::Device{registered->id}, "Lee");
  auto kim_bridged = kim.wait_for<peers::event::Bridged>(LONG_WAIT);
  auto lee_bridged = lee.wait_for<peers::event::Bridged>(LONG_WAIT);
  ASSERT_TRUE(kim_bridged && lee_bridged);
  EXPECT_EQ(kim_bridged->bridge.fingerprint, lee_bridged->bridge.fingerprint);
  EXPECT_FALSE(shared->ui_snapshot().prompt);
  auto session = peers::AgentSession::open(kim_bridged->bridge, "Kim");
  ASSERT_TRUE(session) << session.error().text;

  ASSERT_TRUE(kim.sound(proto::VoiceMode::Listen));
  auto notice = kim.wait_for<peers::event::Notice>(LONG_WAIT);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, texts::NO_SOUND_WHEN_REGISTERED);

  ASSERT_TRUE(lee.chat("저장해 주세요"));
  ASSERT_TRUE(vtest::eventually(
      [&] {
        std::lock_guard lock(console.mutex);
        return console.shown.size() == 1;
      },
      LONG_WAIT));
  {
    std::lock_guard lock(console.mutex);
    EXPECT_EQ(console.shown[0], (std::pair<std::string, std::string>{"Lee (원격 지원)", "저장해 주세요"}));
  }
  EXPECT_TRUE(shared->ui_snapshot().chat.empty());

  // Wake-on-LAN from the relay: three magic packets to the place the test named.
  asio::io_context io;
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  shared->services->wake_on_lan_to = platform::UdpDestination{{127, 0, 0, 1}, listener.local_endpoint().port()};
  const proto::MacAddress mac{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  ASSERT_TRUE(relay->wake_on_lan(registered->id, mac));
  std::string packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  for (int i = 0; i < 3; ++i) {
    std::array<char, 512> buffer{};
    const std::size_t n = listener.receive(asio::buffer(buffer));
    EXPECT_EQ(std::string(buffer.data(), n), packet);
  }
  EXPECT_FALSE(any_bridge_failure(log));
}

}  // namespace
}  // namespace qx_host::test
