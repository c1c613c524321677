#include "relay_connection.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "peers/relay.hpp"
#include "runtime/spawn.hpp"
#include "support.hpp"
#include "testing/eventually.hpp"
#include "testing/openssl_server.hpp"
#include "texts.hpp"
#include "tlsid/tls_stream.hpp"

namespace qx_host::test {
namespace {

using Clock = std::chrono::steady_clock;
using Mode = ScriptedRelay::Mode;

// ---- the address forms

TEST(RelayAddress, LiteralAddressesNeedNoLookup) {
  struct Case {
    std::string_view server;
    std::optional<asio::ip::tcp::endpoint> want;
  };
  const asio::ip::tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 443);
  const asio::ip::tcp::endpoint v6(asio::ip::make_address("::1"), 8443);
  const Case cases[] = {
      {"127.0.0.1:443", v4},
      {"[::1]:8443", v6},
      {"relay.example:443", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:443", std::nullopt},
      {"127.0.0.1:4x3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_endpoint(c.server), c.want) << c.server;
}

TEST(RelayAddress, HostNameAndPortSplitAtTheLastColon) {
  EXPECT_EQ(split_server("relay.example:443"), (HostPort{"relay.example", 443}));
  EXPECT_EQ(split_server("::1:443"), (HostPort{"::1", 443}));
  EXPECT_EQ(split_server("relay.example"), std::nullopt);
  EXPECT_EQ(split_server("relay.example:"), std::nullopt);
  EXPECT_EQ(split_server("relay.example:99999"), std::nullopt);
}

// ---- connecting

class RelayConnect : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{1, "host-test", {}}};
  // The connections of a test, their reader and the test's own steps on them share one strand.
  asio::any_io_executor strand = asio::make_strand(runtime.executor());

  RelayConnectResult connect(std::string server, std::string fingerprint, RelayNet net) {
    return on_strand(runtime, strand,
                     connect_relay_timeout(Config{std::move(server), std::move(fingerprint)}, std::move(net)));
  }
  RelayConnectResult connect(std::string server, std::string fingerprint) {
    return connect(std::move(server), std::move(fingerprint), fast_net(runtime));
  }
  std::string error_of(RelayConnectResult r) { return r ? std::string("connected") : r.error(); }

  ~RelayConnect() override { runtime.shutdown(0ms); }
};

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();  // closed again when this returns
}

TEST_F(RelayConnect, AnAddressWithoutPortIsUnreachableWithoutALookup) {
  std::atomic<int> lookups = 0;
  auto counting = [&](const std::string&, std::uint16_t) -> base::Result<Endpoints> {
    ++lookups;
    return Endpoints{};
  };
  for (const char* server : {"127.0.0.1", "relay.example"}) {
    EXPECT_EQ(error_of(connect(server, std::string(95, 'A'), fast_net(runtime, counting))), texts::RELAY_UNREACHABLE);
  }
  EXPECT_EQ(lookups, 0);
}

TEST_F(RelayConnect, RefusedFailedOrEmptyLookupsAreUnreachable) {
  EXPECT_EQ(error_of(connect("127.0.0.1:" + std::to_string(closed_port()), std::string(95, 'A'))),
            texts::RELAY_UNREACHABLE);
  auto failing = [](const std::string&, std::uint16_t) -> base::Result<Endpoints> {
    return base::io_fail(base::IoKind::Other, "Name or service not known");
  };
  EXPECT_EQ(error_of(connect("relay.example:443", std::string(95, 'A'), fast_net(runtime, failing))),
            texts::RELAY_UNREACHABLE);
  auto empty = [](const std::string&, std::uint16_t) -> base::Result<Endpoints> { return Endpoints{}; };
  EXPECT_EQ(error_of(connect("relay.example:443", std::string(95, 'A'), fast_net(runtime, empty))),
            texts::RELAY_UNREACHABLE);
}

TEST_F(RelayConnect, TheFirstAddressThatConnectsWinsAndTheServerNameComesFromTheAddress) {
  ScriptedRelay relay;
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  auto two = [&](const std::string& host, std::uint16_t port) -> base::Result<Endpoints> {
    asked.emplace_back(host, port);
    // Nothing listens on 127.0.0.2, so the first attempt is refused.
    return Endpoints{{asio::ip::make_address("127.0.0.2"), port}, {asio::ip::make_address("127.0.0.1"), port}};
  };
  auto stream = connect("relay.example:" + std::to_string(relay.port()), relay.fingerprint(), fast_net(runtime, two));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"relay.example", relay.port()}}));
  EXPECT_EQ(stream->socket().remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  asio::ip::tcp::no_delay no_delay;
  stream->socket().get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->server_name(), "relay.example");
  EXPECT_EQ(relay.alpn_offers(), (std::vector<std::vector<std::string>>{{"vantreska/1"}}));
}

TEST_F(RelayConnect, ALiteralAddressSendsNoServerName) {
  ScriptedRelay relay;
  auto stream = connect(relay.address(), relay.fingerprint());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->protocol_version(), "TLSv1.3");
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->server_name(), "");
}

TEST_F(RelayConnect, ALookupThatHangsEndsAtTheDeadline) {
  // Shared with the lookup, which runs on after the test has let it go.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto slow = [release](const std::string&, std::uint16_t) -> base::Result<Endpoints> {
    while (!*release) std::this_thread::sleep_for(5ms);
    return Endpoints{};
  };
  const auto start = Clock::now();
  EXPECT_EQ(error_of(connect("relay.example:443", std::string(95, 'A'), fast_net(runtime, slow))),
            texts::RELAY_CONNECT_TIMED_OUT);
  EXPECT_GE(Clock::now() - start, fast_timings().connect);
  *release = true;
}

TEST_F(RelayConnect, AServerThatSpeaksOnlyTls12FailsTheHandshake) {
  const auto identity = fresh_identity();
  vtest::OpenSslServer server(identity.cert_der, identity.key_der, {"-tls1_2"});
  EXPECT_EQ(error_of(connect(server.address(), std::string(95, 'A'))), texts::RELAY_TLS_FAILED);
}

TEST_F(RelayConnect, OneDifferentFingerprintCharacterSendsNothingAtAll) {
  ScriptedRelay relay;
  std::string almost = relay.fingerprint();
  almost[0] = almost[0] == 'A' ? 'B' : 'A';
  std::string lower = relay.fingerprint();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& pin : {almost, lower}) {
    EXPECT_EQ(error_of(connect(relay.address(), pin)), texts::RELAY_PIN_FAILED);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    // The handshake was complete on both sides; what follows is the end, with no application byte.
    EXPECT_TRUE(conn->ends_without_data());
  }
}

// The failure table against the stand-in relay's misbehaviour switches.
TEST_F(RelayConnect, StandInRelayMisbehaviourGivesEachText) {
  auto relay = stand_in_relay();
  struct Case {
    peers::Misbehaviour how;
    std::string_view text;
  };
  const Case cases[] = {
      {peers::Misbehaviour::CloseAfterAccept, texts::RELAY_TLS_FAILED},
      {peers::Misbehaviour::TcpBlackHole, texts::RELAY_CONNECT_TIMED_OUT},
      {peers::Misbehaviour::Tls12Only, texts::RELAY_TLS_FAILED},
      {peers::Misbehaviour::WrongCert, texts::RELAY_PIN_FAILED},
  };
  for (const auto& c : cases) {
    relay->misbehave(c.how);
    EXPECT_EQ(error_of(connect(relay->address(), relay->fingerprint())), c.text);
  }
  EXPECT_TRUE(relay->hellos().empty());
  EXPECT_TRUE(connect(relay->address(), relay->fingerprint()));
}

// ---- writing

asio::awaitable<std::pair<bool, Clock::duration>> write_until_refused(std::shared_ptr<RelayStream> stream,
                                                                      milliseconds limit) {
  proto::HostMsg big = proto::host::Chat{{}, std::string(1 << 20, 'x')};
  for (int i = 0; i < 64; ++i) {
    const auto start = Clock::now();
    const bool ok = co_await send_host_msg(*stream, big, limit);
    if (!ok) co_return std::pair{false, Clock::now() - start};
  }
  co_return std::pair{true, Clock::duration{}};
}

TEST_F(RelayConnect, AWriteToAPeerThatStoppedReadingFailsAtItsDeadline) {
  ScriptedRelay relay;
  auto stream = connect(relay.address(), relay.fingerprint());
  ASSERT_TRUE(stream);
  auto conn = relay.accept();
  auto shared = std::make_shared<RelayStream>(std::move(*stream));
  ASSERT_TRUE(on_strand(runtime, strand, send_host_msg(*shared, proto::host::Pong{})));
  auto pong = conn->read();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<proto::host::Pong>(*pong));
  const auto [ok, took] = on_strand(runtime, strand, write_until_refused(shared, 200ms));
  EXPECT_FALSE(ok);
  EXPECT_GE(took, 200ms);
}

// ---- reading

class RelayReader : public RelayConnect {
 protected:
  // A control connection to `relay` whose reader has started.
  void start(ScriptedRelay& relay, milliseconds read_limit) {
    auto s = connect(relay.address(), relay.fingerprint());
    ASSERT_TRUE(s) << s.error();
    stream = std::make_shared<RelayStream>(std::move(*s));
    conn = relay.accept();
    ASSERT_TRUE(conn);
    auto [tx, receiver] = RelayInbox::make(RELAY_INBOX_CAPACITY);
    rx.emplace(std::move(receiver));
    rt::spawn(strand, host_link_reader_task(stream, std::move(tx), read_limit));
  }
  std::optional<proto::RelayMsg> pop(milliseconds wait = WAIT) {
    return on_strand(runtime, strand, pop_within(*rx, wait));
  }
  std::size_t unread_socket_bytes() {
    int n = 0;
    ::ioctl(stream->socket().native_handle(), FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }

  std::shared_ptr<RelayStream> stream;
  std::unique_ptr<ScriptedConn> conn;
  std::optional<RelayInbox::Receiver> rx;
};

proto::RelayMsg numbered(int i, std::string label = "label") {
  return proto::relay::Assigned{std::to_string(i), {}, std::move(label)};
}

TEST_F(RelayReader, MessagesQueuedBeforeTheEndAllArriveFirst) {
  ScriptedRelay relay;
  start(relay, WAIT);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->send(numbered(i)));
  conn->close();
  for (int i = 0; i < 3; ++i) {
    auto msg = pop();
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<proto::relay::Assigned>(*msg).number, std::to_string(i));
  }
  EXPECT_EQ(pop(), std::nullopt);
}

TEST_F(RelayReader, SilenceEndsTheInboxAfterTheReadDeadline) {
  ScriptedRelay relay;
  start(relay, 200ms);
  ASSERT_TRUE(conn->send(proto::relay::Ping{}));
  auto first = pop();
  ASSERT_TRUE(first);
  const auto start_of_silence = Clock::now();
  EXPECT_EQ(pop(), std::nullopt);
  EXPECT_GE(Clock::now() - start_of_silence, 150ms);  // the deadline counts from the read, a little before
}

TEST_F(RelayReader, ABadFrameEndsTheInboxLikeALostConnection) {
  const std::vector<std::uint8_t> unknown_variant = {14};  // one past WakeOnLan
  const std::vector<std::uint8_t> ping = proto::encode_relay_msg(proto::relay::Ping{});
  struct Case {
    const char* what;
    proto::Channel channel;
    std::vector<std::uint8_t> payload;
  };
  const Case cases[] = {
      {"other channel", proto::Channel::Command, ping},
      {"4097 bytes", proto::Channel::Control, std::vector<std::uint8_t>(proto::LINK_MAX_FRAME + 1, 0)},
      {"unknown variant", proto::Channel::Control, unknown_variant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRelay relay;
    start(relay, WAIT);
    ASSERT_TRUE(conn->send(proto::relay::Ping{}));
    ASSERT_TRUE(conn->send_frame(c.channel, c.payload));
    const auto sent = Clock::now();
    auto first = pop();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<proto::relay::Ping>(*first));
    EXPECT_EQ(pop(), std::nullopt);
    EXPECT_LT(Clock::now() - sent, WAIT / 2);  // not the read deadline
    conn.reset();
    stream.reset();
    rx.reset();
  }
}

TEST_F(RelayReader, AFullInboxStopsTheSocketReadsWithoutCountingTheWait) {
  ScriptedRelay relay;
  const milliseconds read_limit = 200ms;
  start(relay, read_limit);
  // More than the TLS layer reads ahead of the reader, beyond the 16 queued and the one the reader holds.
  const std::string label(3000, 'l');
  const int SENT = static_cast<int>(RELAY_INBOX_CAPACITY + 1 + tlsid::READ_AHEAD_BYTES / label.size() + 8);
  for (int i = 0; i < SENT; ++i) ASSERT_TRUE(conn->send(numbered(i, label)));
  ASSERT_TRUE(vtest::eventually([&] { return rx->size() == RELAY_INBOX_CAPACITY; }));
  // The rest stays in the socket.
  EXPECT_GT(unread_socket_bytes(), 0u);
  std::this_thread::sleep_for(read_limit * 3);
  EXPECT_EQ(rx->size(), RELAY_INBOX_CAPACITY);
  for (int i = 0; i < SENT; ++i) {
    auto msg = pop();
    ASSERT_TRUE(msg) << i;
    EXPECT_EQ(std::get<proto::relay::Assigned>(*msg).number, std::to_string(i));
  }
  // Still reading: the next frame within its own deadline arrives too.
  ASSERT_TRUE(conn->send(numbered(SENT)));
  auto next = pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<proto::relay::Assigned>(*next).number, std::to_string(SENT));
}

// The reader's ends against the stand-in relay: silence and each malformed frame after the Hello.
TEST_F(RelayReader, StandInRelayMisbehaviourEndsTheReader) {
  auto relay = stand_in_relay();
  for (auto how : {peers::Misbehaviour::Silent, peers::Misbehaviour::OversizeFrame, peers::Misbehaviour::OtherChannel,
                   peers::Misbehaviour::UnknownVariant}) {
    relay->misbehave(how);
    auto s = connect(relay->address(), relay->fingerprint());
    ASSERT_TRUE(s) << s.error();
    auto shared = std::make_shared<RelayStream>(std::move(*s));
    proto::HostMsg hello = proto::host::Hello{proto::LINK_VERSION, proto::role::Attended{}, {}};
    ASSERT_TRUE(on_strand(runtime, strand, send_host_msg(*shared, hello)));
    auto [tx, receiver] = RelayInbox::make(RELAY_INBOX_CAPACITY);
    rt::spawn(strand, host_link_reader_task(shared, std::move(tx), 300ms));
    EXPECT_EQ(on_strand(runtime, strand, pop_within(receiver, WAIT)), std::nullopt) << static_cast<int>(how);
  }
}

}  // namespace
}  // namespace qx_host::test
