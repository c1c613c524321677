#pragma once

// Steps the relay's tests take again and again: a viewer asking for a host, a PC registering and logging
// in, and a viewer speaking the viewer protocol by hand.

#include <optional>
#include <string>
#include <vector>

#include "peers/viewer.hpp"
#include "support.hpp"

namespace peers::test {

RelayAccess access_to(const Relay& relay);
// A viewer library request for `number`; fails the test when it cannot connect.
ViewerRequest ask(const Relay& relay, std::string number, std::string name = "Kim");
bool nine_digits(const std::string& number);

// A waiting host with one viewer's request on its control connection.
struct Asked {
  Attended host;
  ViewerRequest viewer;
  proto::relay::ConnectRequest request;
};
Asked asked(const Relay& relay, std::string name = "Kim");

proto::relay::DeviceRegistered register_pc(const Relay& relay, const std::string& code);
// A registered PC's control connection, after its Assigned.
HostLink log_in_pc(const Relay& relay, const proto::relay::DeviceRegistered& pc);

// A viewer that does by hand what the library does, to claim (or not) what it is offered.
struct RawViewer {
  HostLink link;
  void send(const ViewerMsg& msg);
  std::optional<RelayEvent> next(milliseconds wait = WAIT);
};
RawViewer raw_viewer(const Relay& relay, ViewerMsg first);

// A TLS 1.3 handshake with the relay that offers `alpn` (no ALPN at all when empty) and then closes;
// true when the handshake completed.
bool handshake_offering(const Relay& relay, const std::vector<std::string>& alpn);

}  // namespace peers::test
