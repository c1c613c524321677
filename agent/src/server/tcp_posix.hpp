#pragma once

// The few socket and host settings that need POSIX names.

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace agent::detail {

// The receive buffer asked for on each accepted connection (the kernel adds as much again for its own use).
inline constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

// TCP_NODELAY, keep-alive probes after 15 s of silence every 15 s, and the receive buffer of
// receive_buffer_for; failures are ignored.
void set_connection_options(asio::ip::tcp::socket& socket);

// The receive buffer to fix on a connection when the system's largest settable one is `rmem_max` bytes
// (net.core.rmem_max, none when unknown): RECEIVE_BUFFER_BYTES where that is allowed whole, else none, which
// leaves the kernel's own sizing alone.
[[nodiscard]] std::optional<int> receive_buffer_for(std::optional<long long> rmem_max);

}  // namespace agent::detail
