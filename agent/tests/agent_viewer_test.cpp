// The agent against the stand-in viewer: directly on its port, and through the stand-in relay, where the
// viewer asks for the PC, a host's bridge connects the relay to the agent's port (relay ← bridge → agent)
// and the viewer's TLS session runs over those bytes, the byte path the host program uses.

#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "peers/relay.hpp"
#include "peers/viewer.hpp"
#include "peers/viewer_link.hpp"
#include "qx_link/link.hpp"
#include "runtime/spawn.hpp"
#include "testing/eventually.hpp"
#include "tlsid/splice.hpp"
#include "tlsid/tls_config.hpp"

namespace agent::testing {
namespace {

using asio::awaitable;
namespace control = proto::control;

// The agent pings often and gives up soon; only a viewer that answers stays. The timeout leaves room for a
// loaded machine under the sanitizers, where a thread can miss its turn for tens of milliseconds.
AgentOptions pinging_agent() {
  auto options = fast_options();
  options.ping_interval = 20ms;
  options.pong_timeout = 250ms;
  return options;
}

// Outlasts the pong timeout many times over; the session must still be up then.
void outlast_pong_timeouts(AgentHarness& agent, peers::AgentSession& session) {
  EXPECT_FALSE(session.wait_closed(1500ms));
  EXPECT_TRUE(agent.lines_with("응답 없음").empty());
}

// Puts one video frame in the viewer's queue as it joins: the agent's writer carries it out.
void greet_with_video(AgentHarness& agent) {
  agent.screen().on_join = [](FrameSender& frames) {
    (void)frames.try_push(
        OutgoingFrame{proto::Channel::Video, proto::encode_video_msg(proto::video::Notice{"어서 오세요"})});
  };
}

TEST(AgentViewerTest, ViewerLogsInAnswersPingsAndLeaves) {
  AgentHarness agent(pinging_agent());
  greet_with_video(agent);
  agent.start();
  auto session = peers::AgentSession::connect(agent.endpoint(), agent.fingerprint());
  ASSERT_TRUE(session) << session.error().text;
  const auto name = session->hello("Kim");
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, AGENT_NAME);
  ASSERT_TRUE(session->login(TEST_USER, TEST_PASSWORD));
  EXPECT_EQ(session->receive_msg<proto::VideoMsg>(proto::Channel::Video, 10s),
            proto::VideoMsg(proto::video::Notice{"어서 오세요"}));
  outlast_pong_timeouts(agent, *session);
  session->shutdown_send();
  EXPECT_TRUE(session->wait_closed(10s));
  EXPECT_TRUE(agent.wait_for_log(": 연결 끊김 — \"viewer-1\""));
}

TEST(AgentViewerTest, ViewerSeesRefusalsAndTheLock) {
  AgentHarness agent;
  agent.start();
  auto refused = [&](std::string_view password) {
    auto session = peers::AgentSession::connect(agent.endpoint(), agent.fingerprint());
    EXPECT_TRUE(session && session->hello("Kim"));
    auto r = session->login(TEST_USER, password);
    EXPECT_FALSE(r);
    return r ? std::nullopt : r.error().auth;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(refused("wrong-password"), proto::AuthFailure(proto::auth::WrongCredentials{})) << i;
  }
  EXPECT_EQ(refused(TEST_PASSWORD), proto::AuthFailure(proto::auth::Locked{60}));

  auto old = peers::AgentSession::connect(agent.endpoint(), agent.fingerprint());
  ASSERT_TRUE(old);
  const auto mismatch = old->hello("Kim", 3);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, peers::AgentError::Kind::VersionMismatch);
  EXPECT_EQ(mismatch.error().version, PROTOCOL_VERSION);
}

// ---- A host's share of the road: a control link that takes a number, then a bridge link.

asio::awaitable<base::Result<std::shared_ptr<tlsid::TlsStream>>> open_host_link(asio::ip::tcp::endpoint relay,
                                                                                std::string address,
                                                                                std::string fingerprint) {
  auto ex = co_await asio::this_coro::executor;
  const auto server_name = tlsid::server_name_for(address);
  const auto settings = tlsid::client_config_with_alpn(peers::HOST_ALPN);
  auto stream = co_await tlsid::connect_tls_client(ex, relay, settings, server_name);
  if (!stream) co_return std::unexpected(stream.error());
  if (!tlsid::pin_matches(stream->peer_cert_der(), fingerprint)) {
    co_return base::io_fail(base::IoKind::PermissionDenied, "relay certificate is not the pinned one");
  }
  co_return std::make_shared<tlsid::TlsStream>(std::move(*stream));
}

// The bridge: Bridge first on a new relay link, then the viewer's bytes to and from the agent's port.
asio::awaitable<void> bridge_viewer(asio::ip::tcp::endpoint relay, std::string address, std::string relay_pin,
                                    proto::HostMsg bridge, asio::ip::tcp::endpoint agent) {
  auto link = co_await open_host_link(relay, std::move(address), std::move(relay_pin));
  if (!link) co_return;
  auto ex = co_await asio::this_coro::executor;
  const auto sent = co_await qx_link::write_link_frame(**link, bridge);
  if (!sent) co_return;
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(agent, rt::AS_TUPLE);
  if (ec) co_return;
  co_await tlsid::splice(**link, socket);
}

TEST(AgentViewerTest, LoginThroughTheRelayBridge) {
  AgentHarness agent(pinging_agent());
  greet_with_video(agent);
  agent.start();
  auto relay = peers::Relay::start(peers::RelayOptions{});
  ASSERT_TRUE(relay) << relay.error().text;
  const auto relay_endpoint = (*relay)->endpoint();
  const auto relay_address = (*relay)->address();
  const auto relay_pin = (*relay)->fingerprint();

  std::shared_ptr<tlsid::TlsStream> control;
  const auto number = agent.run([&]() -> awaitable<std::string> {
    auto link = co_await open_host_link(relay_endpoint, relay_address, relay_pin);
    if (!link) co_return std::string();
    control = *link;
    const proto::HostMsg hello = proto::host::Hello{proto::LINK_VERSION, proto::role::Attended{},
                                                    proto::SystemInfo{"pc", "Linux", "kim", false, std::nullopt}};
    const auto sent = co_await qx_link::write_link_frame(*control, hello);
    if (!sent) co_return std::string();
    auto reply = co_await qx_link::read_relay_msg(*control);
    if (!reply || !std::holds_alternative<proto::relay::Assigned>(*reply)) co_return std::string();
    co_return std::get<proto::relay::Assigned>(*reply).number;
  });
  ASSERT_FALSE(number.empty());

  auto request = peers::ViewerRequest::connect(peers::RelayAccess{relay_address, relay_pin, {}},
                                               peers::target::Number{number}, "Kim");
  ASSERT_TRUE(request) << request.error().text;
  const auto viewer_id = agent.run([&]() -> awaitable<std::optional<proto::ViewerId>> {
    for (;;) {
      auto msg = co_await qx_link::read_relay_msg(*control);
      if (!msg) co_return std::nullopt;
      if (auto* ask = std::get_if<proto::relay::ConnectRequest>(&*msg)) co_return ask->viewer;
    }
  });
  ASSERT_TRUE(viewer_id);
  const proto::HostMsg bridge =
      proto::host::Bridge{*viewer_id, std::string(TEST_USER), std::string(TEST_PASSWORD), agent.fingerprint()};
  rt::spawn(agent.client_strand(), bridge_viewer(relay_endpoint, relay_address, relay_pin, bridge, agent.endpoint()));

  const auto bridged = request->wait_for<peers::event::Bridged>(10s);
  ASSERT_TRUE(bridged);
  EXPECT_EQ(bridged->bridge.user, TEST_USER);
  EXPECT_EQ(bridged->bridge.fingerprint, agent.fingerprint());

  // The viewer's own TLS session with the agent, over the bytes the relay and the bridge carry.
  auto session = peers::AgentSession::open(bridged->bridge, "Kim");
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ(session->agent_name(), AGENT_NAME);
  EXPECT_EQ(session->receive_msg<proto::VideoMsg>(proto::Channel::Video, 10s),
            proto::VideoMsg(proto::video::Notice{"어서 오세요"}));
  outlast_pong_timeouts(agent, *session);
  ASSERT_TRUE(session->send_msg(proto::Channel::Clipboard, proto::ClipboardMsg{proto::clipboard::Text{"다리 건너"}}));
  EXPECT_TRUE(vtest::eventually([&] {
    std::lock_guard lock(agent.screen().mutex);
    return agent.screen().clipboards == std::vector<std::string>{"다리 건너"};
  }));
  EXPECT_TRUE(agent.wait_for_log(": 인증 성공 — \"viewer-1\""));
  session->shutdown_send();
  EXPECT_TRUE(session->wait_closed(10s));
  EXPECT_TRUE(agent.wait_for_log(": 연결 끊김 — \"viewer-1\""));
}

}  // namespace
}  // namespace agent::testing
