#pragma once

// The hardware address of the interface the kernel would use towards an address. Only the routing
// table and the interface are asked (netlink, then the interface's address); no packet is sent.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace platform {

using MacBytes = std::array<std::uint8_t, 6>;

// The default probe address: a public address, so the route found is the one towards the internet.
inline constexpr std::array<std::uint8_t, 4> DEFAULT_PROBE_ADDRESS{8, 8, 8, 8};

// The index of the interface of the kernel's route towards `ipv4`.
[[nodiscard]] base::Result<int> route_interface(std::array<std::uint8_t, 4> ipv4);
// The interface's hardware address as the kernel reports it (any length).
[[nodiscard]] base::Result<std::vector<std::uint8_t>> interface_hardware_address(int index);

// gethostname(), when it gives a name.
std::optional<std::string> host_name();

// Exactly six bytes, not all zero.
std::optional<MacBytes> accept_mac(std::span<const std::uint8_t> address);

// The MAC of the interface that routes towards `ipv4`, when it has an acceptable one.
std::optional<MacBytes> mac_towards(std::array<std::uint8_t, 4> ipv4 = DEFAULT_PROBE_ADDRESS);

}  // namespace platform
