#pragma once

// Every connection the host opens to the relay is opened, verified and written here, and the control
// connection is read here.
//
// connect_relay_timeout: resolve, TCP, TLS 1.3 with the relay link's ALPN protocol, all under one
// deadline, then the certificate pin before anything is written. send_host_msg: one HostMsg frame
// under a write deadline. host_link_reader_task: the control connection's reader, which forwards each
// RelayMsg into the bounded relay_inbox and ends it, after what it queued, when the connection fails.
//
// All of it runs on the coroutine's executor, which for the control connection must be the strand
// its reader and its writer share (TlsStream is not thread-safe). Only the name lookup leaves it: it
// runs on the blocking pool and, since a lookup cannot be stopped, a deadline abandons it there.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "proto/link_msg.hpp"
#include "qx_host/config.hpp"
#include "runtime/blocking.hpp"
#include "runtime/queue.hpp"
#include "tlsid/tls_stream.hpp"

namespace qx_host {

using std::chrono::milliseconds;

inline constexpr std::string_view RELAY_ALPN = "vantreska/1";

inline constexpr milliseconds RELAY_CONNECT_TIMEOUT{10'000};   // resolution, TCP and TLS together
inline constexpr milliseconds RELAY_WRITE_TIMEOUT{20'000};     // one frame written and flushed
inline constexpr milliseconds RELAY_READ_TIMEOUT{65'000};      // one frame of the control connection
inline constexpr milliseconds REGISTER_REPLY_TIMEOUT{10'000};  // the relay's answer to a registration
inline constexpr milliseconds RELAY_RETRY_SHORT{3'000};
inline constexpr milliseconds RELAY_RETRY_LONG{60'000};

inline constexpr std::size_t RELAY_INBOX_CAPACITY = 16;

// Every time limit of the relay road; tests shorten them.
struct RelayTimings {
  milliseconds connect = RELAY_CONNECT_TIMEOUT;
  milliseconds write = RELAY_WRITE_TIMEOUT;
  milliseconds read = RELAY_READ_TIMEOUT;
  milliseconds register_reply = REGISTER_REPLY_TIMEOUT;
  milliseconds retry_short = RELAY_RETRY_SHORT;
  milliseconds retry_long = RELAY_RETRY_LONG;
};

using RelayStream = tlsid::TlsStream;
// relay_inbox: RelayMsg from the control connection's reader to its session.
using RelayInbox = rt::AsyncQueue<proto::RelayMsg>;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
// A blocking name lookup: the addresses for `host` in the resolver's order.
using Resolver = std::function<base::Result<Endpoints>(const std::string& host, std::uint16_t port)>;

// getaddrinfo for TCP, any family.
[[nodiscard]] base::Result<Endpoints> system_resolve(const std::string& host, std::uint16_t port);

// What opening a relay connection needs besides the address and the pin.
struct RelayNet {
  RelayTimings timings;
  Resolver resolve = system_resolve;
  // Runs the lookup; needed unless the server is a literal address.
  std::shared_ptr<rt::BlockingPool> pool;
};

// "a.b.c.d:port" or "[v6]:port": the one address, with no lookup.
[[nodiscard]] std::optional<asio::ip::tcp::endpoint> literal_endpoint(std::string_view server);

// Anything else is a host name and a port after the last ":".
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};
[[nodiscard]] std::optional<HostPort> split_server(std::string_view server);

// A relay stream, or the display text of why there is none.
using RelayConnectResult = base::Result<RelayStream, std::string>;

// Resolution, TCP (each address in turn, the first that connects wins) and the TLS handshake, without
// deadline and without pin. Only connect_relay_timeout calls it.
[[nodiscard]] asio::awaitable<RelayConnectResult> connect_relay(Config config, RelayNet net);

// connect_relay within timings.connect, then the pin: the first presented certificate must have
// exactly the configured fingerprint, or the connection is closed with nothing written. On success nothing has
// been sent yet.
[[nodiscard]] asio::awaitable<RelayConnectResult> connect_relay_timeout(Config config, RelayNet net);

// Writes `msg` as one frame within `limit`. False when it failed or the deadline passed; the stream
// must not be written again then.
[[nodiscard]] asio::awaitable<bool> send_host_msg(RelayStream& writer, const proto::HostMsg& msg,
                                                  milliseconds limit = RELAY_WRITE_TIMEOUT);

// Reads RelayMsg after RelayMsg, each within `read_limit`, into `inbox`; waiting for room in the
// inbox is not timed. Any failed read, a timeout or a receiver that went away stops it, and the inbox
// then ends after the messages already in it. Shares the stream with the session's writes, so it must
// run on the session's strand.
asio::awaitable<void> host_link_reader_task(std::shared_ptr<RelayStream> read_half, RelayInbox::Sender inbox,
                                            milliseconds read_limit = RELAY_READ_TIMEOUT);

}  // namespace qx_host
