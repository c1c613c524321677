// The agent server over loopback: TLS, the handshake and log-in under the limiter, the admission cap,
// the deadline, the session's pings, routing and limits, and the shutdown grace.

#include <gtest/gtest.h>

#include <asio/read.hpp>

#include "accounts/limiter.hpp"
#include "accounts/limits.hpp"
#include "agent_harness.hpp"
#include "base/utf8.hpp"
#include "runtime/race.hpp"
#include "testing/eventually.hpp"

namespace agent::testing {
namespace {

using asio::awaitable;
using base::log::Level;
namespace control = proto::control;

TEST(AgentServerTest, RightPasswordLogsIn) {
  AgentHarness agent;
  agent.start();
  std::string peer;
  std::optional<proto::ControlMsg> welcome;
  const auto result = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return std::nullopt;
    peer = peer_of(*client);
    EXPECT_EQ(client->stream().protocol_version(), "TLSv1.3");
    const bool hello_sent = co_await client->send(hello_msg());
    EXPECT_TRUE(hello_sent);
    welcome = co_await client->read_control();
    const bool auth_sent = co_await client->send(auth_msg(TEST_USER, TEST_PASSWORD));
    EXPECT_TRUE(auth_sent);
    co_return co_await client->read_control();
    // The client drops TCP here without close_notify, as the bridge does.
  });
  EXPECT_EQ(welcome, proto::ControlMsg(control::Welcome{PROTOCOL_VERSION, std::string(AGENT_NAME)}));
  EXPECT_EQ(result, proto::ControlMsg(control::AuthOk{}));
  EXPECT_TRUE(agent.wait_for_log(peer + ": 인증 성공 — \"viewer-1\""));
  const auto closed = agent.wait_for_log(peer + ": 연결 끊김 — \"viewer-1\"");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->level, Level::Info);
  EXPECT_EQ(closed->target, "pelloquarden_agent::server");
  EXPECT_EQ(agent.screen().released_count(), 1);
}

// For tests of several real password checks in one connection: these check the limiter, not the
// deadline, and under a sanitizer on a busy machine three hashes can take longer than the harness's
// short deadline. The design's own deadline holds there.
AgentOptions options_for_several_checks() {
  auto options = fast_options();
  options.auth_timeout = AUTH_TIMEOUT;
  return options;
}

TEST(AgentServerTest, WrongPasswordsThenLockedWithRetryTime) {
  AgentHarness agent(options_for_several_checks());
  agent.start();
  const auto wrong = control::AuthFailed{proto::auth::WrongCredentials{}};
  std::string first_peer;
  std::error_code first_end;
  const auto first = agent.run([&]() -> awaitable<std::vector<proto::Frame>> {
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return std::vector<proto::Frame>{};
    first_peer = peer_of(*client);
    const auto reply = co_await client->login(TEST_USER, "wrong-password-1");
    EXPECT_EQ(reply, proto::ControlMsg(wrong));
    for (int i = 0; i < 2; ++i) co_await client->send(auth_msg(TEST_USER, "wrong-password-2"));
    auto rest = co_await client->read_to_end();
    first_end = client->ended_with();
    co_return rest;
  });
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first_end, asio::error::eof);  // the close_notify after the third
  for (const auto& f : first) EXPECT_EQ(control_of(f), proto::ControlMsg(wrong));
  EXPECT_TRUE(agent.wait_for_log(first_peer + ": 연결을 닫음 — 인증 3회 실패"));
  EXPECT_EQ(agent.lines_with("인증 실패 — \"viewer-1\"").size(), 3u);

  // Two more failures make five for the name; then even the right password is refused.
  const auto second = agent.run([&]() -> awaitable<std::vector<std::optional<proto::ControlMsg>>> {
    std::vector<std::optional<proto::ControlMsg>> replies;
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return replies;
    replies.push_back(co_await client->login(TEST_USER, "wrong-password-4"));
    co_await client->send(auth_msg(TEST_USER, "wrong-password-5"));
    replies.push_back(co_await client->read_control());
    co_await client->send(auth_msg(TEST_USER, TEST_PASSWORD));
    replies.push_back(co_await client->read_control());
    replies.push_back(co_await client->read_control());  // the end: Locked counted as the third failure
    co_return replies;
  });
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0], proto::ControlMsg(wrong));
  EXPECT_EQ(second[1], proto::ControlMsg(wrong));
  EXPECT_EQ(second[2], proto::ControlMsg(control::AuthFailed{proto::auth::Locked{60}}));
  EXPECT_EQ(second[3], std::nullopt);
  const auto locked = agent.wait_for_log("인증 거부(잠김) — \"viewer-1\"");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->level, Level::Warn);

  // The wait counts down on the limiter's clock, rounded up to whole seconds, and then the lock is over.
  agent.clock().advance(accounts::PAIR_LOCK_TIME / 2 - 1ms);
  const auto later = agent.run([&] { return login_reply(agent.endpoint()); });
  EXPECT_EQ(later, proto::ControlMsg(control::AuthFailed{proto::auth::Locked{31}}));
  agent.clock().advance(accounts::PAIR_LOCK_TIME / 2 + 1ms);
  const auto after = agent.run([&] { return login_reply(agent.endpoint()); });
  EXPECT_EQ(after, proto::ControlMsg(control::AuthOk{}));
}

TEST(AgentServerTest, RightPasswordOnTheThirdAttempt) {
  AgentHarness agent(options_for_several_checks());
  agent.start();
  const auto reply = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return std::nullopt;
    co_await client->login(TEST_USER, "wrong-password-1");
    co_await client->send(auth_msg(TEST_USER, "wrong-password-2"));
    co_await client->read_control();
    co_await client->send(auth_msg(TEST_USER, TEST_PASSWORD));
    co_return co_await client->read_control();
  });
  EXPECT_EQ(reply, proto::ControlMsg(control::AuthOk{}));
}

TEST(AgentServerTest, NamesAtTheLimitAndEmptyAreCheckedNormally) {
  AgentHarness agent;
  agent.start();
  for (const std::string& user : {std::string(128, 'a'), std::string()}) {
    const auto reply = agent.run([&] { return login_reply(agent.endpoint(), user); });
    EXPECT_EQ(reply, proto::ControlMsg(control::AuthFailed{proto::auth::WrongCredentials{}})) << user.size();
  }
}

TEST(AgentServerTest, OtherProtocolVersionGetsVersionMismatch) {
  AgentHarness agent;
  agent.start();
  std::string peer;
  std::error_code end;
  const auto frames = agent.run([&]() -> awaitable<std::vector<proto::Frame>> {
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return std::vector<proto::Frame>{};
    peer = peer_of(*client);
    co_await client->send(hello_msg(3));
    auto rest = co_await client->read_to_end();
    end = client->ended_with();
    co_return rest;
  });
  ASSERT_EQ(frames.size(), 1u);  // no Welcome
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(control_of(frames[0]), proto::ControlMsg(control::VersionMismatch{PROTOCOL_VERSION}));
  EXPECT_TRUE(agent.wait_for_log(peer + ": 연결을 닫음 — 프로토콜 버전 불일치: 3"));
}

// Bytes sent after TLS, what the agent answers before it closes, and the line that names the reason.
struct PreauthCase {
  std::string name;
  std::vector<std::vector<std::uint8_t>> sends;
  std::vector<proto::ControlMsg> replies;
  std::string reason;
};

std::vector<std::uint8_t> control_bytes(const proto::ControlMsg& msg) {
  return frame_bytes(proto::Channel::Control, proto::encode_control_msg(msg));
}

std::vector<PreauthCase> preauth_cases() {
  const auto hello = control_bytes(control::Hello{PROTOCOL_VERSION, "v"});
  const proto::ControlMsg welcome = control::Welcome{PROTOCOL_VERSION, std::string(AGENT_NAME)};
  auto hello_trailing = proto::encode_control_msg(control::Hello{PROTOCOL_VERSION, "v"});
  hello_trailing.push_back(0);
  std::string hangul_129;
  for (int i = 0; i < 43; ++i) hangul_129 += "가";
  return {
      {"ping first", {control_bytes(control::Ping{1})}, {}, "규칙 위반: 첫 메시지가 Hello 가 아님"},
      {"hello twice", {hello, hello}, {welcome}, "규칙 위반: 인증 전 Auth 가 아닌 메시지"},
      {"ping after welcome",
       {hello, control_bytes(control::Ping{1})},
       {welcome},
       "규칙 위반: 인증 전 Auth 가 아닌 메시지"},
      {"command channel",
       {frame_bytes(proto::Channel::Command, proto::encode_command_msg(proto::command::Cancel{1}))},
       {},
       "규칙 위반: 인증 전 명령 채널 프레임"},
      {"undecodable",
       {frame_bytes(proto::Channel::Control, std::vector<std::uint8_t>{0x7f})},
       {},
       "규칙 위반: 해석할 수 없는 제어 메시지"},
      {"trailing byte",
       {frame_bytes(proto::Channel::Control, hello_trailing)},
       {},
       "규칙 위반: 해석할 수 없는 제어 메시지"},
      {"name of 129 bytes",
       {hello, control_bytes(control::Auth{hangul_129, std::string(TEST_PASSWORD)})},
       {welcome},
       "규칙 위반: 사용자 이름이 너무 김"},
      // The largest payload is read whole (and then refused as a message); one byte more is not read.
      {"payload at the limit",
       {frame_bytes(proto::Channel::Control, std::vector<std::uint8_t>(0x10000, 0x7f))},
       {},
       "규칙 위반: 해석할 수 없는 제어 메시지"},
      {"payload over the limit", {frame_header(0x10002, 0)}, {}, "프레임 오류: frame too large: 65538"},
      {"zero length", {frame_header(0, 0)}, {}, "프레임 오류: io error: zero-length frame"},
      {"channel 3", {frame_header(1, 3)}, {}, "프레임 오류: unknown channel: 3"},
  };
}

TEST(AgentServerTest, BrokenRulesBeforeLoginEndTheConnection) {
  AgentHarness agent;
  agent.start();
  for (const auto& c : preauth_cases()) {
    std::string peer;
    std::error_code end;
    const auto frames = agent.run([&]() -> awaitable<std::vector<proto::Frame>> {
      auto client = co_await TestClient::connect(agent.endpoint());
      if (!client) co_return std::vector<proto::Frame>{};
      peer = peer_of(*client);
      for (const auto& bytes : c.sends) co_await client->send_raw(bytes);
      auto rest = co_await client->read_to_end();
      end = client->ended_with();
      co_return rest;
    });
    EXPECT_NE(end, asio::error::eof) << c.name;  // dropped, without a close_notify
    std::vector<proto::ControlMsg> replies;
    for (const auto& f : frames) replies.push_back(control_of(f).value_or(control::AuthOk{}));
    EXPECT_EQ(replies, c.replies) << c.name;
    const auto line = agent.wait_for_log(peer + ": 연결을 닫음 — " + c.reason);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->level, Level::Warn);
  }
  // The refused name never reached the limiter.
  std::lock_guard lock(agent.shared().accounts->mutex);
  EXPECT_TRUE(agent.shared().accounts->store.failures_unknown.empty());
  EXPECT_TRUE(agent.shared().accounts->store.name_windows.empty());
}

TEST(AgentServerTest, SilentPeersAreDroppedAtTheDeadline) {
  auto options = fast_options();
  options.auth_timeout = 200ms;
  AgentHarness agent(options);
  agent.start();
  // One peer that never starts TLS, one that stops after it.
  const auto raw_peer = agent.run([&] { return plain_peer_until_closed(agent.endpoint()); });
  const auto tls_peer = agent.run([&]() -> awaitable<std::string> {
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return std::string();
    const auto peer = peer_of(*client);
    const auto frames = co_await client->read_to_end();
    EXPECT_TRUE(frames.empty());
    co_return peer;
  });
  for (const auto& peer : {raw_peer, tls_peer}) {
    const auto line = agent.wait_for_log(peer + ": 인증 전 연결 끝 — 인증 시간 초과");
    ASSERT_TRUE(line) << peer;
    EXPECT_EQ(line->level, Level::Debug);
  }
}

TEST(AgentServerTest, SixtyFifthUnauthenticatedConnectionIsClosedAtOnce) {
  AgentHarness agent;
  agent.start();
  auto ex = agent.client_strand();
  std::vector<asio::ip::tcp::socket> stalled;
  for (std::size_t i = 0; i < MAX_PREAUTH_CONNECTIONS; ++i) {
    stalled.emplace_back(ex);
    stalled.back().connect(agent.endpoint());
  }
  ASSERT_TRUE(vtest::eventually([&] { return agent.shared().preauth_permits.available() == 0; }));
  const auto refused_peer = agent.run([&] { return plain_peer_until_closed(agent.endpoint()); });
  const auto line = agent.wait_for_log(refused_peer + ": 인증 전 연결이 64개라 닫음");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Debug);
  EXPECT_TRUE(agent.wait_for_log(refused_peer + ": 인증 전 연결 끝 — 상대가 연결을 끊음"));

  // One stalled peer goes away; its slot serves the next viewer.
  const auto gone = peer_label(stalled.front().local_endpoint());
  stalled.front().close();
  ASSERT_TRUE(agent.wait_for_log(gone + ": 인증 전 연결 끝 — 입출력 오류"));
  const auto reply = agent.run([&] { return login_reply(agent.endpoint()); });
  EXPECT_EQ(reply, proto::ControlMsg(control::AuthOk{}));
}

TEST(AgentServerTest, PeerOutsideAllowFromIsClosed) {
  auto options = fast_options();
  options.allow_from = asio::ip::make_address_v4("10.1.2.3");
  AgentHarness agent(options);
  agent.start();
  const auto peer = agent.run([&] { return plain_peer_until_closed(agent.endpoint()); });
  const auto line = agent.wait_for_log(peer + ": allow_from 이 아닌 주소라 닫음");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Warn);
}

TEST(AgentServerTest, FailedAcceptsArePausedAndRetried) {
  AgentHarness agent;
  // Bound but never listening: every accept fails at once.
  asio::ip::tcp::acceptor deaf(agent.runtime().executor());
  deaf.open(asio::ip::tcp::v4());
  deaf.bind({asio::ip::address_v4::loopback(), 0});
  agent.start_on(std::move(deaf));
  ASSERT_TRUE(vtest::eventually([&] { return agent.lines_with("accept 실패: ").size() >= 3; }));
  const auto line = agent.wait_for_log("accept 실패: ");
  EXPECT_EQ(line->message, "accept 실패: Invalid argument (os error 22)");
  EXPECT_EQ(line->level, Level::Warn);
  EXPECT_FALSE(agent.loop_ended());
  EXPECT_TRUE(agent.stop());
}

TEST(AgentServerTest, UnbuildableTlsConfigurationIsLogged) {
  base::log::ScopedCapture capture;
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
  AgentServerArgs args{
      asio::ip::tcp::acceptor(runtime.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      accounts::AccountStore{},
      tlsid::TlsIdentity{{1, 2, 3}, {4, 5, 6}},
      "agent",
      no_screen_session(),
      rt::CancellationToken(),
      runtime.handle().pool,
  };
  const auto result = runtime.block_on(agent_accept_loop(std::move(args)));
  ASSERT_FALSE(result);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].message, "TLS 설정을 만들 수 없어 에이전트 서버를 열지 않음 — " + result.error().text());
}

}  // namespace
}  // namespace agent::testing
