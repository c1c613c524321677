#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "peers/viewer.hpp"
#include "proto/codec.hpp"
#include "support.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

RelayAccess access_to(const Relay& relay) {
  RelayAccess a{relay.address(), relay.fingerprint()};
  a.timings.connect = WAIT;
  return a;
}

ViewerRequest ask(const Relay& relay, std::string number, std::string name = "Kim") {
  auto request = ViewerRequest::connect(access_to(relay), target::Number{std::move(number)}, std::move(name));
  if (!request) {
    ADD_FAILURE() << "viewer could not connect: " << request.error().text;
    std::abort();
  }
  return std::move(*request);
}

bool nine_digits(const std::string& number) {
  return number.size() == 9 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A waiting host with one viewer's request on its control connection.
struct Asked {
  Attended host;
  ViewerRequest viewer;
  ConnectRequest request;
};

Asked asked(const Relay& relay, std::string name = "Kim") {
  auto host = attend(relay);
  auto viewer = ask(relay, host.assigned.number, std::move(name));
  auto request = host.link.expect<ConnectRequest>();
  if (!request) std::abort();
  return Asked{std::move(host), std::move(viewer), std::move(*request)};
}

DeviceRegistered register_pc(const Relay& relay, const std::string& code) {
  auto reg = HostLink::open_to(relay);
  EXPECT_TRUE(reg.send(hello_as(proto::role::Register{code})));
  auto registered = reg.expect<DeviceRegistered>();
  if (!registered) std::abort();
  EXPECT_TRUE(reg.ends_within());
  return *registered;
}

// A registered PC's control connection, after its Assigned.
HostLink log_in_pc(const Relay& relay, const DeviceRegistered& pc) {
  auto service = HostLink::open_to(relay);
  EXPECT_TRUE(service.send(hello_as(proto::role::Registered{pc.id, pc.secret})));
  auto assigned = service.expect<Assigned>();
  EXPECT_TRUE(assigned && nine_digits(assigned->number));
  return service;
}

// ---- control connection

TEST(RelayControl, AttendedHelloIsAssignedNineDigitsWithTheLabel) {
  RelayOptions options;
  options.label = "지원팀";
  auto relay = start_relay(std::move(options));
  auto host = attend(*relay, std::nullopt, std::string("inv-1"));
  EXPECT_TRUE(nine_digits(host.assigned.number)) << host.assigned.number;
  EXPECT_EQ(host.assigned.label, "지원팀");

  auto second = attend(*relay);
  EXPECT_NE(second.assigned.number, host.assigned.number);
  EXPECT_NE(second.assigned.token, host.assigned.token);

  const auto seen = relay->hellos();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<proto::role::Attended>(seen[0].hello.role).invite_code, "inv-1");
  EXPECT_EQ(seen[0].hello.info.computer, "pc");
}

TEST(RelayControl, ResumeGivesTheSameNumberAndTheOldConnectionIsClosed) {
  auto relay = start_relay();
  auto first = attend(*relay);
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.assigned.number, first.assigned.number);
  EXPECT_TRUE(first.link.ends_within());
  EXPECT_FALSE(again.link.ends_within(QUIET));

  auto forged_token = first.assigned.token;
  forged_token[0] ^= 1;
  auto stranger = attend(*relay, proto::ResumeTicket{first.assigned.number, forged_token});
  EXPECT_NE(stranger.assigned.number, first.assigned.number);
  EXPECT_FALSE(again.link.ends_within(QUIET));
}

TEST(RelayControl, NumberIsKeptWhileTheHostReconnects) {
  auto relay = start_relay();
  auto first = attend(*relay);
  first.link.close();
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.assigned.number, first.assigned.number);
}

TEST(RelayControl, NumberIsReleasedAfterTheReservation) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.reservation = 50ms;
  auto relay = start_relay(std::move(options));
  auto first = attend(*relay);
  first.link.close();
  for (int i = 0; i < 2000 && !relay->hosts().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(relay->hosts().empty());
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_NE(again.assigned.number, first.assigned.number);
}

TEST(RelayControl, OtherVersionsAreOutdated) {
  auto relay = start_relay();
  for (const proto::HostRole& role :
       {proto::HostRole(proto::role::Attended{}), proto::HostRole(proto::role::Register{"whatever"})}) {
    auto link = HostLink::open_to(*relay);
    ASSERT_TRUE(link.send(hello_as(role, 3)));
    EXPECT_TRUE(link.expect<Outdated>());
    EXPECT_TRUE(link.ends_within());
  }
}

TEST(RelayControl, PingsComeAtTheConfiguredInterval) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.ping_interval = 40ms;
  auto relay = start_relay(std::move(options));
  auto host = attend(*relay);
  std::vector<std::chrono::steady_clock::time_point> at;
  while (at.size() < 4) {
    auto msg = host.link.read();
    ASSERT_TRUE(msg) << msg.error().text;
    ASSERT_TRUE(std::holds_alternative<Ping>(*msg));
    at.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(host.link.send(proto::host::Pong{}));
  }
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 20ms);
}

TEST(RelayControl, BusyWhenTooManyHostsWait) {
  RelayOptions options;
  options.max_waiting = 1;
  auto relay = start_relay(std::move(options));
  auto first = attend(*relay);
  auto second = HostLink::open_to(*relay);
  ASSERT_TRUE(second.send(hello_as(proto::role::Attended{})));
  EXPECT_TRUE(second.expect<Busy>());
  EXPECT_TRUE(second.ends_within());
  // Coming back with its ticket is not a new waiting host.
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.assigned.number, first.assigned.number);
}

TEST(RelayControl, HelloOrBridgeOnAControlConnectionEndsIt) {
  auto relay = start_relay();
  for (const proto::HostMsg& wrong :
       {proto::HostMsg(hello_as(proto::role::Attended{})), proto::HostMsg(proto::host::Bridge{{}, "u", "p", "f"})}) {
    auto host = attend(*relay);
    ASSERT_TRUE(host.link.send(wrong));
    EXPECT_TRUE(host.link.ends_within());
  }
}

// ---- registration

TEST(RelayRegistration, SetupCodeRegistersOnceAndTheDeviceLogsIn) {
  RelayOptions options;
  options.setup_codes = {"abcdefghjkmn"};
  auto relay = start_relay(std::move(options));
  for (const std::string& code :
       {std::string("abcdefghjkmn"), relay->issue_setup_code(), *issue_setup_code(access_to(*relay))}) {
    SCOPED_TRACE(code);
    const auto pc = register_pc(*relay, code);
    auto service = log_in_pc(*relay, pc);

    auto reuse = HostLink::open_to(*relay);
    ASSERT_TRUE(reuse.send(hello_as(proto::role::Register{code})));
    EXPECT_TRUE(reuse.expect<Revoked>());
    EXPECT_TRUE(reuse.ends_within());
  }
}

TEST(RelayRegistration, UnknownDeviceOrWrongSecretIsRevoked) {
  auto relay = start_relay();
  const auto pc = register_pc(*relay, relay->issue_setup_code());
  auto wrong = pc.secret;
  wrong[31] ^= 0x80;
  for (const auto& role : {proto::role::Registered{pc.id, wrong}, proto::role::Registered{"dev-none", {}}}) {
    auto service = HostLink::open_to(*relay);
    ASSERT_TRUE(service.send(hello_as(role)));
    EXPECT_TRUE(service.expect<Revoked>());
    EXPECT_TRUE(service.ends_within());
  }
}

TEST(RelayRegistration, CodesOutsideTheAlphabetAreRefusedAtStart) {
  RelayOptions options;
  options.setup_codes = {"abcdefghijk0"};  // 'i' and '0' are not in the alphabet
  auto relay = Relay::start(std::move(options));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().text, "not a setup code: \"abcdefghijk0\"");
}

TEST(RelayRegistration, IssuedCodesUseTheSetupCodeAlphabet) {
  auto relay = start_relay();
  const std::string_view alphabet = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  for (int i = 0; i < 20; ++i) {
    const auto code = relay->issue_setup_code();
    ASSERT_EQ(code.size(), 12u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [&](char c) { return alphabet.find(c) != alphabet.npos; }))
        << code;
  }
}

TEST(RelayRegistration, ExpiredCodeIsRevoked) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.setup_code_life = 0ms;
  auto relay = start_relay(std::move(options));
  auto reg = HostLink::open_to(*relay);
  ASSERT_TRUE(reg.send(hello_as(proto::role::Register{relay->issue_setup_code()})));
  EXPECT_TRUE(reg.expect<Revoked>());
}

// ---- viewers through the relay

TEST(RelayViewers, RequestReachesTheHostAndDenyRefusesIt) {
  auto relay = start_relay();
  auto [host, viewer, request] = asked(*relay, "박 담당");
  EXPECT_EQ(request.name, "박 담당");

  ASSERT_TRUE(host.link.send(proto::host::Notice{request.viewer, "잠시만요"}));
  ASSERT_TRUE(host.link.send(proto::host::Deny{request.viewer}));
  auto notice = viewer.wait_for<event::Notice>(WAIT);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, "잠시만요");
  auto denied = viewer.wait_for<event::Denied>(WAIT);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->reason, DenyReason::Refused);
  EXPECT_TRUE(viewer.wait_for<event::Closed>(WAIT));
}

TEST(RelayViewers, UnknownNumberOrDeviceIsDenied) {
  auto relay = start_relay();
  auto host = attend(*relay);
  for (const Target& target : {Target(target::Number{"000000000"}), Target(target::Device{"dev-none"}),
                               Target(target::Device{host.assigned.number})}) {
    auto viewer = ViewerRequest::connect(access_to(*relay), target, "Kim");
    ASSERT_TRUE(viewer);
    auto denied = viewer->wait_for<event::Denied>(WAIT);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->reason, DenyReason::Unknown);
  }
}

TEST(RelayViewers, EveryViewerRequestGoesToTheHostNamingTheViewer) {
  auto relay = start_relay();
  auto [host, viewer, request] = asked(*relay);
  const auto id = request.viewer;

  ASSERT_TRUE(viewer.chat("안녕하세요"));
  ASSERT_TRUE(viewer.sound(proto::VoiceMode::Call));
  ASSERT_TRUE(viewer.elevate());
  ASSERT_TRUE(viewer.prepare_restart());
  ASSERT_TRUE(viewer.register_request("abcdefghjkmn", "extra"));
  auto chat = host.link.expect<Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, (Chat{id, "Kim", "안녕하세요"}));
  EXPECT_EQ(host.link.expect<Sound>(), (Sound{id, proto::VoiceMode::Call}));
  EXPECT_EQ(host.link.expect<Elevate>(), Elevate{id});
  EXPECT_EQ(host.link.expect<PrepareRestart>(), PrepareRestart{id});
  EXPECT_EQ(host.link.expect<RegisterRequest>(), (RegisterRequest{id, "abcdefghjkmn", "extra"}));

  ASSERT_TRUE(host.link.send(proto::host::Chat{id, "네"}));
  auto reply = viewer.wait_for<event::Chat>(WAIT);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "네");

  viewer.leave();
  EXPECT_EQ(host.link.expect<ViewerGone>(), ViewerGone{id});
}

TEST(RelayViewers, ViewerIdsAreFreshForEveryRequest) {
  auto relay = start_relay();
  auto host = attend(*relay);
  auto first = ask(*relay, host.assigned.number);
  auto second = ask(*relay, host.assigned.number);
  auto a = host.link.expect<ConnectRequest>();
  auto b = host.link.expect<ConnectRequest>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->viewer, b->viewer);
}

TEST(RelayViewers, WhatGoesToTheHostIsCutToFitOneFrame) {
  auto relay = start_relay();
  auto host = attend(*relay);
  std::string long_name;
  while (long_name.size() < 3900) long_name += "가";
  const std::string long_chat(4000, 'x');
  auto viewer = ask(*relay, host.assigned.number, long_name);
  // read_relay_msg refuses anything but one RelayMsg on Control within LINK_MAX_FRAME.
  auto request = host.link.expect<ConnectRequest>();
  ASSERT_TRUE(request);
  EXPECT_LE(request->name.size(), 256u);
  EXPECT_TRUE(base::is_valid_utf8(request->name));
  EXPECT_TRUE(long_name.starts_with(request->name));

  ASSERT_TRUE(viewer.chat(long_chat));
  auto chat = host.link.expect<Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text.size(), 3500u);
  EXPECT_LE(proto::encode_relay_msg(*chat).size(), proto::LINK_MAX_FRAME);
}

TEST(RelayViewers, UnansweredRequestEndsWithViewerGone) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.consent = 50ms;
  auto relay = start_relay(std::move(options));
  auto [host, viewer, request] = asked(*relay);
  EXPECT_EQ(host.link.expect<ViewerGone>(), ViewerGone{request.viewer});
  auto denied = viewer.wait_for<event::Denied>(WAIT);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->reason, DenyReason::NoAnswer);
}

TEST(RelayViewers, ViewersFollowTheHostToItsNewConnection) {
  auto relay = start_relay();
  auto [first, viewer, request] = asked(*relay);

  // The new process took the number over: it must be asked again, and the viewer's messages go there.
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.link.expect<ConnectRequest>(), request);
  ASSERT_TRUE(viewer.chat("여기요"));
  EXPECT_EQ(again.link.expect<Chat>(), (Chat{request.viewer, "Kim", "여기요"}));
  ASSERT_TRUE(again.link.send(proto::host::Notice{request.viewer, "다시 왔습니다"}));
  auto notice = viewer.wait_for<event::Notice>(WAIT);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, "다시 왔습니다");
}

TEST(RelayViewers, HostCannotReachAnotherHostsViewer) {
  auto relay = start_relay();
  auto [host, viewer, request] = asked(*relay);
  auto other = attend(*relay);
  ASSERT_TRUE(other.link.send(proto::host::Deny{request.viewer}));
  ASSERT_TRUE(other.link.send(proto::host::Chat{request.viewer, "not yours"}));
  EXPECT_FALSE(viewer.next_event(QUIET));
}

TEST(RelayViewers, WakeOnLanGoesOnlyToRegisteredPcs) {
  auto relay = start_relay();
  const auto pc = register_pc(*relay, relay->issue_setup_code());
  auto service = log_in_pc(*relay, pc);
  auto attended = attend(*relay);

  const proto::MacAddress mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_TRUE(relay->wake_on_lan(pc.id, mac));
  EXPECT_EQ(service.expect<WakeOnLan>(), WakeOnLan{mac});
  EXPECT_EQ(wake_on_lan(access_to(*relay), pc.id, mac), true);
  EXPECT_EQ(service.expect<WakeOnLan>(), WakeOnLan{mac});

  EXPECT_FALSE(relay->wake_on_lan(attended.assigned.number, mac));
  EXPECT_EQ(wake_on_lan(access_to(*relay), "dev-none", mac), false);
  EXPECT_FALSE(attended.link.read(QUIET));
}

TEST(RelayViewers, ViewersReachARegisteredPcByItsDeviceId) {
  auto relay = start_relay();
  const auto pc = register_pc(*relay, relay->issue_setup_code());
  auto service = log_in_pc(*relay, pc);
  auto viewer = ViewerRequest::connect(access_to(*relay), target::Device{pc.id}, "Lee");
  ASSERT_TRUE(viewer);
  auto request = service.expect<ConnectRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "Lee");
}

TEST(RelayViewers, ReassignSendsANewNumber) {
  auto relay = start_relay();
  auto host = attend(*relay);
  auto number = relay->reassign(host.assigned.number);
  ASSERT_TRUE(number);
  auto assigned = host.link.expect<Assigned>();
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->number, *number);
  EXPECT_NE(*number, host.assigned.number);
  EXPECT_FALSE(relay->reassign("not-a-number"));
}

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

// A viewer that does by hand what the library does, to claim (or not) what it is offered.
struct RawViewer {
  HostLink link;
  void send(const ViewerMsg& msg) { EXPECT_TRUE(link.send_frame(proto::Channel::Control, encode_viewer_msg(msg))); }
  std::optional<RelayEvent> next(milliseconds wait = WAIT) {
    auto frame = link.read_frame(wait, proto::LINK_MAX_FRAME);
    if (!frame) return std::nullopt;
    auto ev = decode_relay_event(frame->payload);
    EXPECT_TRUE(ev);
    return ev ? std::optional<RelayEvent>(std::move(*ev)) : std::nullopt;
  }
};

RawViewer raw_viewer(const Relay& relay, ViewerMsg first) {
  auto link = HostLink::open(relay.address(), relay.fingerprint(), VIEWER_ALPN);
  if (!link) std::abort();
  RawViewer v{std::move(*link)};
  v.send(first);
  return v;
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

TEST(RelayVoice, VoiceWithoutAnAskIsRefused) {
  auto relay = start_relay();
  auto a = bridged(*relay);
  auto voice = HostLink::open_to(*relay);
  ASSERT_TRUE(voice.send(proto::host::Voice{a.id}));
  EXPECT_TRUE(voice.ends_within());
}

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
}

}  // namespace
}  // namespace peers::test
