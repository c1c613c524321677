#pragma once

// What the peers' tests share: a tiny host built from proto, qx-link and tlsid that opens relay
// connections the way the host program does, a stub agent (TLS, Welcome, AuthOk, then an echo). Every wait has a limit;
// the limits are guards, never timings.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "peers/relay.hpp"
#include "proto/frame.hpp"
#include "proto/link_msg.hpp"

namespace peers::test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

inline constexpr milliseconds WAIT = 10s;     // for what must happen
inline constexpr milliseconds QUIET = 150ms;  // for what must not

// Timings that let a test run in milliseconds.
RelayTimings fast_timings();
std::unique_ptr<Relay> start_relay(RelayOptions options = {});

// One relay connection as a host opens it: TLS 1.3 with ALPN "vantreska/1", pinned. With the viewer's
// ALPN it stands in for a viewer that does by hand what the viewer library does for it.
class HostLink {
 public:
  static base::Result<HostLink> open(const std::string& address, const std::string& fingerprint,
                                     std::string_view alpn = "vantreska/1");
  static HostLink open_to(const Relay& relay);  // fails the test when it cannot connect

  HostLink(HostLink&&) noexcept;
  HostLink& operator=(HostLink&&) noexcept;
  ~HostLink();

  base::Result<void> send(const proto::HostMsg& msg);
  base::Result<void> send_frame(proto::Channel channel, std::span<const std::uint8_t> payload);
  base::Result<void> write_raw(std::span<const std::uint8_t> bytes, milliseconds wait = WAIT);
  // A RelayMsg through read_relay_msg, so a frame the host would refuse is an error here too.
  base::Result<proto::RelayMsg> read(milliseconds wait = WAIT);
  base::Result<proto::Frame> read_frame(milliseconds wait = WAIT, std::size_t max = proto::MAX_FRAME);
  // The next message that is not a Ping; fails the test when it is not a T.
  template <class T>
  std::optional<T> expect(milliseconds wait = WAIT);
  // Raw bytes of a bridge; an empty result is the end of the stream.
  base::Result<std::vector<std::uint8_t>> read_some(milliseconds wait = WAIT);
  // True when the relay ended the connection within `wait`.
  bool ends_within(milliseconds wait = WAIT);
  void shutdown_send();
  void close();

  // Splices this connection with a new TCP connection to `agent`, as the host's bridge does.
  void bridge_to(const asio::ip::tcp::endpoint& agent);

 private:
  struct Impl;
  explicit HostLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A control connection that has said Hello and taken its Assigned.
struct Attended {
  HostLink link;
  proto::relay::Assigned assigned;
};
Attended attend(const Relay& relay, std::optional<proto::ResumeTicket> resume = std::nullopt,
                std::optional<std::string> invite = std::nullopt);

proto::host::Hello hello_as(proto::HostRole role, std::uint16_t version = proto::LINK_VERSION);

// TLS on loopback with its own identity: answers Hello with Welcome{name}, logs in `user` with
// `password`, pings once after AuthOk, then echoes every frame (Pong aside) until the viewer ends its
// side, and then ends its own.
class StubAgent {
 public:
  StubAgent(std::string name, std::string user, std::string password);
  ~StubAgent();
  asio::ip::tcp::endpoint endpoint() const;
  const std::string& fingerprint() const;
  // Pongs that answered the stub's ping, with its value.
  std::vector<std::uint64_t> pongs() const;
  bool saw_end_of_stream(milliseconds wait = WAIT) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::vector<std::uint8_t> bytes_of(std::string_view text);

template <class T>
std::optional<T> HostLink::expect(milliseconds wait) {
  for (;;) {
    auto msg = read(wait);
    if (!msg) {
      ADD_FAILURE() << "no message: " << msg.error().text;
      return std::nullopt;
    }
    if (std::holds_alternative<proto::relay::Ping>(*msg) && !std::is_same_v<T, proto::relay::Ping>) continue;
    if (auto* hit = std::get_if<T>(&*msg)) return std::move(*hit);
    ADD_FAILURE() << "another message, index " << msg->index();
    return std::nullopt;
  }
}

}  // namespace peers::test
