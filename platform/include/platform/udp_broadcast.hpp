#pragma once

// Datagrams to an IPv4 destination from a socket bound to 0.0.0.0:0 with broadcast allowed: what the
// Wake-on-LAN sender needs.

#include <array>
#include <cstdint>
#include <span>

#include "base/io_error.hpp"

namespace platform {

struct UdpDestination {
  std::array<std::uint8_t, 4> address{255, 255, 255, 255};  // the limited broadcast
  std::uint16_t port = 9;
};

// Sends `packet` `count` times, back to back. The first failure (socket, bind, SO_BROADCAST or a send)
// ends it with that error.
[[nodiscard]] base::Result<void> send_datagrams(std::span<const std::uint8_t> packet, const UdpDestination& to,
                                                int count);

}  // namespace platform
