#pragma once

// The task that sends one file: its size, then chunks of at most 256 KiB never more than 4 MiB ahead of
// the viewer's newest Ack, then the SHA-256 of exactly what was sent.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "transfers.hpp"

namespace agent {

inline constexpr std::uint64_t FILE_CHUNK_SIZE = 0x40000;
inline constexpr std::uint64_t FILE_SEND_WINDOW = 0x400000;

asio::awaitable<void> send_download(std::string path, AckedBytes::Reader acked, TransferContext context);

// Whether a chunk of `want` bytes may go now, given what was sent and the newest Ack. An Ack beyond what
// was sent counts as everything acknowledged.
constexpr bool window_allows(std::uint64_t sent, std::uint64_t acked, std::uint64_t want) {
  const std::uint64_t unacked = sent >= acked ? sent - acked : 0;
  return unacked + want <= FILE_SEND_WINDOW;
}

}  // namespace agent
