#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "peers/viewer.hpp"
#include "proto/agent_msg.hpp"
#include "proto/codec.hpp"
#include "support.hpp"
#include "testing/eventually.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

constexpr std::string_view USER = "Kim";
constexpr std::string_view PASSWORD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A viewer whose request a host accepted, with the host's bridge joined to a stub agent.
struct Bridged {
  std::unique_ptr<Relay> relay = start_relay();
  StubAgent agent{"stub-pc", std::string(USER), std::string(PASSWORD)};
  Attended host = attend(*relay);
  ViewerRequest viewer;
  proto::ViewerId id{};
  std::optional<HostLink> bridge;
  BridgeInfo info;

  explicit Bridged(std::string password = std::string(PASSWORD), std::optional<std::string> fingerprint = std::nullopt)
      : viewer(*ViewerRequest::connect(RelayAccess{relay->address(), relay->fingerprint()},
                                       target::Number{host.assigned.number}, std::string(USER))) {
    auto request = host.link.expect<ConnectRequest>();
    if (!request) std::abort();
    id = request->viewer;
    bridge.emplace(HostLink::open_to(*relay));
    EXPECT_TRUE(
        bridge->send(proto::host::Bridge{id, std::string(USER), password, fingerprint.value_or(agent.fingerprint())}));
    bridge->bridge_to(agent.endpoint());
    auto ev = viewer.wait_for<event::Bridged>(WAIT);
    if (!ev) std::abort();
    info = ev->bridge;
  }
};

TEST(AgentSession, LogsInThroughTheBridgeAndCarriesChannels) {
  Bridged b;
  auto agent = AgentSession::open(b.info, "Kim");
  ASSERT_TRUE(agent) << agent.error().text;
  EXPECT_EQ(agent->agent_name(), "stub-pc");

  const proto::CommandMsg run = proto::command::Run{7, "hostname"};
  ASSERT_TRUE(agent->send_msg(proto::Channel::Command, run));
  EXPECT_EQ(agent->receive_msg<proto::CommandMsg>(proto::Channel::Command, WAIT), run);

  // The stub pinged once after AuthOk; the answer came without being asked for.
  EXPECT_TRUE(vtest::eventually([&] { return !b.agent.pongs().empty(); }));
  EXPECT_EQ(b.agent.pongs(), std::vector<std::uint64_t>{77});
}

TEST(AgentSession, HalfCloseEndsTheSessionFromBothSides) {
  Bridged b;
  auto agent = AgentSession::open(b.info, "Kim");
  ASSERT_TRUE(agent) << agent.error().text;
  agent->shutdown_send();
  EXPECT_TRUE(b.agent.saw_end_of_stream());
  EXPECT_TRUE(agent->wait_closed(WAIT));
  EXPECT_TRUE(b.viewer.wait_for<event::Gone>(WAIT));
  EXPECT_EQ(b.host.link.expect<ViewerGone>(), ViewerGone{b.id});
}

TEST(AgentSession, SendsPingsOnceLoggedIn) {
  Bridged b;
  AgentOptions options;
  options.ping = 20ms;
  auto agent = AgentSession::open(b.info, "Kim", options);
  ASSERT_TRUE(agent) << agent.error().text;
  // The stub echoes our pings, so they come back as pings from the agent and are answered.
  EXPECT_TRUE(vtest::eventually([&] { return b.agent.pongs().size() >= 3; }));
  const auto pongs = b.agent.pongs();
  ASSERT_GE(pongs.size(), 3u);
  EXPECT_TRUE(std::find(pongs.begin(), pongs.end(), 1) != pongs.end());
  EXPECT_TRUE(std::find(pongs.begin(), pongs.end(), 2) != pongs.end());
}

TEST(AgentSession, DroppedWhileItsLoopsCloseTheStream) {
  // Ending our side makes the stub end its own, and then the session's loops close the stream on the
  // session's thread, at about the time the destructor runs here.
  for (int i = 0; i < 5; ++i) {
    Bridged b;
    {
      auto agent = AgentSession::open(b.info, "Kim");
      ASSERT_TRUE(agent) << agent.error().text;
      agent->shutdown_send();
      ASSERT_TRUE(b.agent.saw_end_of_stream());
    }
    EXPECT_TRUE(b.viewer.wait_for<event::Gone>(WAIT));
  }
}

TEST(AgentSession, WrongPasswordIsRefused) {
  Bridged b("not-the-password");
  auto agent = AgentSession::open(b.info, "Kim");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().kind, AgentError::Kind::AuthFailed);
  ASSERT_TRUE(agent.error().auth);
  EXPECT_TRUE(std::holds_alternative<proto::auth::WrongCredentials>(*agent.error().auth));
}

TEST(AgentSession, AgentWithAnotherCertificateIsNotTrusted) {
  Bridged b(std::string(PASSWORD), std::string(95, 'A'));
  auto agent = AgentSession::open(b.info, "Kim");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().kind, AgentError::Kind::Pin);
  EXPECT_EQ(agent.error().text, "the agent's certificate does not match the fingerprint");
}

TEST(AgentSession, ViewerLibraryNeverLogsThePassword) {
  base::log::ScopedCapture log;
  {
    Bridged b;
    auto agent = AgentSession::open(b.info, "Kim");
    ASSERT_TRUE(agent);
  }
  EXPECT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(PASSWORD), std::string::npos) << line.message;
}

}  // namespace
}  // namespace peers::test
