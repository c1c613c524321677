#pragma once

// Shared pieces of the tlsid tests: loopback sockets, keys and certificates.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tlsid/identity.hpp"
#include "tlsid/openssl_ptr.hpp"

namespace tlsid::test {

// A connected pair of loopback TCP sockets, each on its own executor.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(const asio::any_io_executor& client_ex,
                                                                 const asio::any_io_executor& server_ex);
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(asio::io_context& io) {
  return tcp_pair(io.get_executor(), io.get_executor());
}

// The identity's private key, parsed.
EvpPkeyPtr private_key_of(const TlsIdentity& identity);

// A certificate from `identity` with its validity moved to the past, re-signed with the same key.
std::vector<std::uint8_t> expired_copy(const TlsIdentity& identity);

std::vector<std::uint8_t> bytes_of(std::string_view s);
std::string text_of(const std::vector<std::uint8_t>& v);

}  // namespace tlsid::test
