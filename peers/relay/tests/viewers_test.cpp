// Viewer requests through the relay and the relay-side actions.

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "proto/codec.hpp"
#include "relay_steps.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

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

}  // namespace
}  // namespace peers::test
