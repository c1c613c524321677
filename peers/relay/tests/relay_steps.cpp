#include "relay_steps.hpp"

#include <algorithm>

namespace peers::test {

using namespace proto::relay;

RelayAccess access_to(const Relay& relay) {
  RelayAccess a{relay.address(), relay.fingerprint()};
  a.timings.connect = WAIT;
  return a;
}

ViewerRequest ask(const Relay& relay, std::string number, std::string name) {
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

Asked asked(const Relay& relay, std::string name) {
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

HostLink log_in_pc(const Relay& relay, const DeviceRegistered& pc) {
  auto service = HostLink::open_to(relay);
  EXPECT_TRUE(service.send(hello_as(proto::role::Registered{pc.id, pc.secret})));
  auto assigned = service.expect<Assigned>();
  EXPECT_TRUE(assigned && nine_digits(assigned->number));
  return service;
}

void RawViewer::send(const ViewerMsg& msg) {
  EXPECT_TRUE(link.send_frame(proto::Channel::Control, encode_viewer_msg(msg)));
}

std::optional<RelayEvent> RawViewer::next(milliseconds wait) {
  auto frame = link.read_frame(wait, proto::LINK_MAX_FRAME);
  if (!frame) return std::nullopt;
  auto ev = decode_relay_event(frame->payload);
  EXPECT_TRUE(ev);
  return ev ? std::optional<RelayEvent>(std::move(*ev)) : std::nullopt;
}

RawViewer raw_viewer(const Relay& relay, ViewerMsg first) {
  auto link = HostLink::open(relay.address(), relay.fingerprint(), VIEWER_ALPN);
  if (!link) std::abort();
  RawViewer v{std::move(*link)};
  v.send(first);
  return v;
}

}  // namespace peers::test
