// Bridges and voice: the host stream held for its viewer, then joined with it.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "proto/codec.hpp"
#include "relay_steps.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

// ---- bridges

// A host that accepted a viewer: the request is known and the bridge connection is open.
struct Accepted {
  Attended host;
  ViewerRequest viewer;
  proto::ViewerId id{};
  HostLink bridge;
};

Accepted accept_viewer(const Relay& relay, const proto::host::Bridge& bridge_template,
                       std::span<const std::uint8_t> after_bridge = {}) {
  auto [host, viewer, request] = asked(relay);
  auto bridge = HostLink::open_to(relay);
  auto msg = bridge_template;
  msg.viewer = request.viewer;
  // The Bridge frame and the first raw bytes in one write: the relay must not lose what follows it.
  auto frame = proto::encode_link_msg(msg);
  std::vector<std::uint8_t> wire{std::uint8_t(frame.size() + 1), std::uint8_t((frame.size() + 1) >> 8), 0, 0, 0};
  wire.insert(wire.end(), frame.begin(), frame.end());
  wire.insert(wire.end(), after_bridge.begin(), after_bridge.end());
  EXPECT_TRUE(bridge.write_raw(wire));
  return Accepted{std::move(host), std::move(viewer), request.viewer, std::move(bridge)};
}

// A viewer whose bridge is claimed and running.
Accepted bridged(const Relay& relay) {
  auto a = accept_viewer(relay, proto::host::Bridge{{}, "Kim", "pw", "FP"});
  if (!a.viewer.wait_for<event::Bridged>(WAIT)) std::abort();
  return a;
}

// The viewer asks for sound, the host opens its voice connection for it, and the viewer has attached.
HostLink open_voice(const Relay& relay, Accepted& a, proto::VoiceMode mode) {
  EXPECT_TRUE(a.viewer.sound(mode));
  EXPECT_EQ(a.host.link.expect<Sound>(), (Sound{a.id, mode}));
  auto voice = HostLink::open_to(relay);
  EXPECT_TRUE(voice.send(proto::host::Voice{a.id}));
  if (!a.viewer.wait_for<event::VoiceOpened>(WAIT)) std::abort();
  return voice;
}

asio::ip::tcp::socket connect_plain(asio::io_context& io, const asio::ip::tcp::endpoint& to) {
  asio::ip::tcp::socket socket(io);
  socket.connect(to);
  return socket;
}

std::string read_until_end(asio::ip::tcp::socket& socket) {
  std::string all;
  char buf[1024];
  asio::error_code ec;
  for (;;) {
    const auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  return all;
}

std::string read_exactly(asio::ip::tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  asio::read(socket, asio::buffer(out));
  return out;
}

std::string read_bridge(HostLink& bridge, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto bytes = bridge.read_some();
    if (!bytes || bytes->empty()) break;
    got.append(bytes->begin(), bytes->end());
  }
  return got;
}

TEST(RelayBridge, CarriesBytesBothWaysWithHalfCloseAndKeepsWhatFollowedTheBridgeFrame) {
  base::log::ScopedCapture log;
  auto relay = start_relay();
  const std::string password(64, 'f');
  auto a = accept_viewer(*relay, proto::host::Bridge{{}, "Kim", password, "AB:CD"}, bytes_of("early"));
  auto bridged = a.viewer.wait_for<event::Bridged>(WAIT);
  ASSERT_TRUE(bridged);
  EXPECT_EQ(bridged->bridge.user, "Kim");
  EXPECT_EQ(bridged->bridge.password, password);
  EXPECT_EQ(bridged->bridge.fingerprint, "AB:CD");

  asio::io_context io;
  auto local = connect_plain(io, bridged->bridge.endpoint);
  EXPECT_EQ(read_exactly(local, 5), "early");
  asio::write(local, asio::buffer(std::string_view("to-host")));
  EXPECT_EQ(read_bridge(a.bridge, 7), "to-host");

  // The agent's side ends first: the viewer sees the end and can still send.
  a.bridge.shutdown_send();
  EXPECT_EQ(read_until_end(local), "");
  asio::write(local, asio::buffer(std::string_view("after")));
  EXPECT_EQ(read_bridge(a.bridge, 5), "after");
  local.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto end = a.bridge.read_some();
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_TRUE(end->empty());

  EXPECT_TRUE(a.viewer.wait_for<event::Gone>(WAIT));
  EXPECT_EQ(a.host.link.expect<ViewerGone>(), ViewerGone{a.id});
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
  EXPECT_TRUE(log.contains("bridged as \"Kim\""));
}

TEST(RelayBridge, ViewerIdIsGoodForOneBridgeOnly) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  auto second = HostLink::open_to(*relay);
  ASSERT_TRUE(second.send(proto::host::Bridge{a.id, "Mallory", "pw2", "FP2"}));
  EXPECT_TRUE(second.ends_within());
  EXPECT_FALSE(a.viewer.next_event(QUIET));

  auto stray = HostLink::open_to(*relay);
  ASSERT_TRUE(stray.send(proto::host::Bridge{proto::ViewerId{1, 2, 3}, "x", "y", "z"}));
  EXPECT_TRUE(stray.ends_within());
}

TEST(RelayBridge, DenyEndsTheNewestPartOfARequest) {
  auto relay = start_relay();
  auto a = bridged(*relay);

  // A voice request is the newest part: Deny ends only that.
  ASSERT_TRUE(a.viewer.sound(proto::VoiceMode::Call));
  ASSERT_TRUE(a.host.link.expect<Sound>());
  ASSERT_TRUE(a.host.link.send(proto::host::Notice{a.id, "상대방이 거절했습니다."}));
  ASSERT_TRUE(a.host.link.send(proto::host::Deny{a.id}));
  ASSERT_TRUE(a.viewer.wait_for<event::Notice>(WAIT));
  EXPECT_TRUE(a.viewer.wait_for<event::VoiceEnded>(WAIT));
  EXPECT_FALSE(a.bridge.ends_within(QUIET));

  // Then the bridged session.
  ASSERT_TRUE(a.host.link.send(proto::host::Deny{a.id}));
  EXPECT_TRUE(a.viewer.wait_for<event::Gone>(WAIT));
  EXPECT_TRUE(a.bridge.ends_within());
}

TEST(RelayBridge, ViewerLeavingClosesTheBridgeAndTellsTheHost) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  a.viewer.leave();
  EXPECT_EQ(a.host.link.expect<ViewerGone>(), ViewerGone{a.id});
  EXPECT_TRUE(a.bridge.ends_within());
}

// A raw viewer's request, bridged by its host, with the attach key the relay offered for it.
struct Offered {
  Attended host;
  RawViewer viewer;
  ConnectRequest request;
  HostLink bridge;
  AttachKey key{};
};

Offered offered_bridge(const Relay& relay) {
  auto host = attend(relay);
  auto viewer = raw_viewer(relay, vmsg::Connect{target::Number{host.assigned.number}, "Kim"});
  auto request = host.link.expect<ConnectRequest>();
  if (!request) std::abort();
  auto bridge = HostLink::open_to(relay);
  EXPECT_TRUE(bridge.send(proto::host::Bridge{request->viewer, "Kim", "pw", "FP"}));
  auto offered = viewer.next();
  if (!offered || !std::holds_alternative<vev::Bridged>(*offered)) std::abort();
  const auto key = std::get<vev::Bridged>(*offered).key;
  return Offered{std::move(host), std::move(viewer), std::move(*request), std::move(bridge), key};
}

TEST(RelayBridge, UnclaimedBridgeEndsTheSession) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.attach = 50ms;
  auto relay = start_relay(std::move(options));
  auto [host, viewer, request, bridge, key] = offered_bridge(*relay);
  auto gone = viewer.next();
  EXPECT_TRUE(gone && std::holds_alternative<vev::Gone>(*gone));
  EXPECT_TRUE(bridge.ends_within());
  EXPECT_EQ(host.link.expect<ViewerGone>(), ViewerGone{request.viewer});

  // The key was good once, for a while; now it claims nothing.
  auto late = raw_viewer(*relay, vmsg::Attach{key});
  EXPECT_TRUE(late.link.ends_within());
}

TEST(RelayBridge, AttachKeyIsGoodOnce) {
  auto relay = start_relay();
  auto [host, viewer, request, bridge, key] = offered_bridge(*relay);
  auto wrong_key = key;
  wrong_key[0] ^= 1;
  auto stranger = raw_viewer(*relay, vmsg::Attach{wrong_key});
  EXPECT_TRUE(stranger.link.ends_within());
  // Bytes right after the Attach frame belong to the bridge as well.
  auto claim = HostLink::open(relay->address(), relay->fingerprint(), VIEWER_ALPN);
  ASSERT_TRUE(claim);
  auto frame = encode_viewer_msg(vmsg::Attach{key});
  std::vector<std::uint8_t> wire{std::uint8_t(frame.size() + 1), 0, 0, 0, 0};
  wire.insert(wire.end(), frame.begin(), frame.end());
  for (char c : std::string_view("first")) wire.push_back(std::uint8_t(c));
  ASSERT_TRUE(claim->write_raw(wire));
  EXPECT_EQ(read_bridge(bridge, 5), "first");
  auto again = raw_viewer(*relay, vmsg::Attach{key});
  EXPECT_TRUE(again.link.ends_within());
}

TEST(RelayVoice, FramesGoBothWaysAndStopEndsThem) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  auto voice = open_voice(*relay, a, proto::VoiceMode::Listen);

  const std::vector<std::uint8_t> chunk(960, 0x11);
  ASSERT_TRUE(voice.send_frame(proto::Channel::Control, proto::encode_voice_payload(chunk)));
  EXPECT_EQ(a.viewer.next_voice(WAIT), chunk);

  const std::vector<std::uint8_t> from_viewer(4094, 0x22);  // the most one frame to the host can hold
  ASSERT_TRUE(a.viewer.send_voice(from_viewer));
  auto frame = voice.read_frame(WAIT, proto::LINK_MAX_FRAME);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->channel, proto::Channel::Control);
  EXPECT_EQ(frame->payload.size(), proto::LINK_MAX_FRAME);
  EXPECT_EQ(proto::decode_voice_payload(frame->payload), from_viewer);

  ASSERT_TRUE(a.viewer.sound(proto::VoiceMode::Stop));
  EXPECT_EQ(a.host.link.expect<Sound>(), (Sound{a.id, proto::VoiceMode::Stop}));
  EXPECT_TRUE(a.viewer.wait_for<event::VoiceEnded>(WAIT));
  EXPECT_TRUE(voice.ends_within());
}

TEST(RelayVoice, AFrameTheHostWouldRefuseEndsTheVoiceConnectionInstead) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  auto voice = open_voice(*relay, a, proto::VoiceMode::Listen);
  ASSERT_TRUE(a.viewer.send_voice(std::vector<std::uint8_t>(4095, 0x33)));  // payload of 4097 bytes
  EXPECT_TRUE(voice.ends_within());
  EXPECT_TRUE(a.viewer.wait_for<event::VoiceEnded>(WAIT));
}

// Under AddressSanitizer this also shows that the request's voice stream is let go of before its runtime.
TEST(RelayVoice, AViewerThatEndsDuringACallEndsItsVoiceConnection) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  auto voice = open_voice(*relay, a, proto::VoiceMode::Listen);
  {
    const auto ending = std::move(a.viewer);
  }
  EXPECT_TRUE(voice.ends_within());
}

TEST(RelayVoice, VoiceWithoutAnAskIsRefused) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  auto voice = HostLink::open_to(*relay);
  ASSERT_TRUE(voice.send(proto::host::Voice{a.id}));
  EXPECT_TRUE(voice.ends_within());
}

}  // namespace
}  // namespace peers::test
