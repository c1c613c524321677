// Failures on purpose, as the host's tests need them.

#include <gtest/gtest.h>

#include "relay_steps.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

// ---- misbehaviour on purpose

TEST(RelayMisbehaviour, RepliesInPlaceOfAssigned) {
  const std::vector<std::pair<Misbehaviour, std::size_t>> cases = {
      {Misbehaviour::ReplyOutdated, proto::RelayMsg(Outdated{}).index()},
      {Misbehaviour::ReplyBusy, proto::RelayMsg(Busy{}).index()},
      {Misbehaviour::ReplyRevoked, proto::RelayMsg(Revoked{}).index()},
  };
  auto relay = start_relay();
  for (const auto& [how, index] : cases) {
    relay->misbehave(how);
    auto link = HostLink::open_to(*relay);
    ASSERT_TRUE(link.send(hello_as(proto::role::Attended{})));
    auto msg = link.read();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->index(), index);
    EXPECT_TRUE(link.ends_within());
  }
  EXPECT_TRUE(attend(*relay).assigned.number.size() == 9);  // the next one is normal again
}

TEST(RelayMisbehaviour, FramesTheHostMustRefuse) {
  const std::vector<std::pair<Misbehaviour, std::string>> cases = {
      {Misbehaviour::OversizeFrame, "frame too large: 4098"},
      {Misbehaviour::OtherChannel, "다른 채널"},
      {Misbehaviour::UnknownVariant, "unknown variant index"},
  };
  auto relay = start_relay();
  for (const auto& [how, text] : cases) {
    relay->misbehave(how);
    auto link = HostLink::open_to(*relay);
    ASSERT_TRUE(link.send(hello_as(proto::role::Attended{})));
    auto msg = link.read();
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().kind, base::IoKind::InvalidData);
    EXPECT_NE(msg.error().text.find(text), std::string::npos) << msg.error().text;
  }
}

TEST(RelayMisbehaviour, PingBeforeAssigned) {
  auto relay = start_relay();
  relay->misbehave(Misbehaviour::ReplyPing);
  auto link = HostLink::open_to(*relay);
  ASSERT_TRUE(link.send(hello_as(proto::role::Attended{})));
  auto first = link.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Ping>(*first));
  EXPECT_TRUE(link.expect<Assigned>());
}

TEST(RelayMisbehaviour, SilentSendsNothingAtAll) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.ping_interval = 10ms;
  auto relay = start_relay(std::move(options));
  relay->misbehave(Misbehaviour::Silent);
  auto link = HostLink::open_to(*relay);
  ASSERT_TRUE(link.send(hello_as(proto::role::Attended{})));
  auto msg = link.read(QUIET);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().kind, base::IoKind::TimedOut);
}

TEST(RelayMisbehaviour, RegistrationReplies) {
  auto relay = start_relay();
  const std::vector<std::pair<Misbehaviour, std::size_t>> cases = {
      {Misbehaviour::ReplyBusy, proto::RelayMsg(Busy{}).index()},
      {Misbehaviour::ReplyPing, proto::RelayMsg(Ping{}).index()},
      {Misbehaviour::ReplyLate, proto::RelayMsg(DeviceRegistered{}).index()},
  };
  for (const auto& [how, index] : cases) {
    relay->misbehave(how);
    auto link = HostLink::open_to(*relay);
    ASSERT_TRUE(link.send(hello_as(proto::role::Register{relay->issue_setup_code()})));
    if (how == Misbehaviour::ReplyLate) {
      EXPECT_FALSE(link.read(QUIET)) << "the reply came before its delay";
    }
    auto msg = link.read();
    ASSERT_TRUE(msg) << msg.error().text;
    EXPECT_EQ(msg->index(), index);
    EXPECT_TRUE(link.ends_within());
  }
}

TEST(RelayMisbehaviour, ConnectionLevelFailures) {
  auto relay = start_relay();
  const auto connect = [&] { return HostLink::open(relay->address(), relay->fingerprint()); };

  relay->misbehave(Misbehaviour::CloseAfterAccept);
  EXPECT_FALSE(connect());

  relay->misbehave(Misbehaviour::Tls12Only);
  auto tls12 = connect();
  ASSERT_FALSE(tls12);
  EXPECT_NE(tls12.error().text.find("protocol"), std::string::npos) << tls12.error().text;

  relay->misbehave(Misbehaviour::WrongCert);
  auto wrong = connect();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "the relay's certificate does not match the fingerprint");

  EXPECT_TRUE(connect());
}

TEST(RelayMisbehaviour, BlackHoleNeverAnswersTheHandshake) {
  auto relay = start_relay();
  relay->misbehave(Misbehaviour::TcpBlackHole);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(relay->endpoint());
  asio::write(socket, asio::buffer(std::string(300, 'x')));
  socket.non_blocking(true);
  std::this_thread::sleep_for(QUIET);
  char c;
  asio::error_code ec;
  socket.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(RelayMisbehaviour, StopReadingLeavesTheHostsWritesUnread) {
  auto relay = start_relay();
  relay->misbehave(Misbehaviour::StopReading);
  auto host = attend(*relay);
  // Writes go on only until the socket buffers are full; then one waits, as the host's would.
  const std::vector<std::uint8_t> pong = proto::encode_link_msg(proto::host::Pong{});
  std::vector<std::uint8_t> many;
  for (int i = 0; i < 100'000; ++i) many.insert(many.end(), {2, 0, 0, 0, 0, pong[0]});
  bool blocked = false;
  for (int round = 0; round < 200 && !blocked; ++round) {
    auto written = host.link.write_raw(many, 500ms);
    blocked = !written && written.error().kind == base::IoKind::TimedOut;
    if (!written && !blocked) FAIL() << written.error().text;
  }
  EXPECT_TRUE(blocked);
}

TEST(RelayMisbehaviour, AlpnIsSelectedAndRecorded) {
  auto relay = start_relay();
  auto host = attend(*relay);
  const auto offers = relay->alpn_offers();
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(offers.front(), std::vector<std::string>{"vantreska/1"});
  // A client that offers neither protocol is refused in the handshake.
  EXPECT_FALSE(HostLink::open(relay->address(), relay->fingerprint(), "h2"));
  EXPECT_EQ(relay->alpn_offers().back(), std::vector<std::string>{"h2"});
  // So is one that offers no ALPN at all, and nothing is recorded for it.
  EXPECT_FALSE(handshake_offering(*relay, {}));
  EXPECT_EQ(relay->alpn_offers().back(), std::vector<std::string>{"h2"});
  EXPECT_TRUE(handshake_offering(*relay, {"h2", "vantreska-viewer/1"}));
}

}  // namespace
}  // namespace peers::test
