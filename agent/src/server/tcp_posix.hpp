#pragma once

// The few socket and host settings that need POSIX names.

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace agent::detail {

// TCP_NODELAY, and keep-alive probes after 15 s of silence every 15 s; failures are ignored.
void set_connection_options(asio::ip::tcp::socket& socket);

}  // namespace agent::detail
