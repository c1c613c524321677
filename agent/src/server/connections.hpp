#pragma once

// The accept loop and one connection's way through admission, authentication and the session.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/cancellation.hpp"
#include "server/disconnect.hpp"
#include "server/server_shared.hpp"

namespace agent {

// Serves until the token fires, then closes the listener and waits for every connection task.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor listener, std::shared_ptr<const ServerShared> shared,
                                        rt::CancellationToken shutdown);

// One admitted connection from accept to close, with its closing log line. Runs on the socket's strand.
asio::awaitable<void> agent_connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                            rt::CancellationToken shutdown, std::shared_ptr<const ServerShared> shared);

// The connection's body raced against shutdown plus the grace.
asio::awaitable<ConnectionOutcome> run_connection(asio::ip::tcp::socket socket, std::string peer,
                                                  rt::CancellationToken shutdown,
                                                  std::shared_ptr<const ServerShared> shared);

// "127.0.0.1:port", or "[v6]:port".
[[nodiscard]] std::string peer_label(const asio::ip::tcp::endpoint& peer);

}  // namespace agent
