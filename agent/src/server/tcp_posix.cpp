#include "server/tcp_posix.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>

namespace agent::detail {

namespace {
constexpr int KEEP_ALIVE_SECS = 15;

std::optional<long long> system_rmem_max() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long long value = 0;
  if (in >> value) return value;
  return std::nullopt;
}
}  // namespace

std::optional<int> receive_buffer_for(std::optional<long long> rmem_max) {
  if (!rmem_max || *rmem_max < RECEIVE_BUFFER_BYTES) return std::nullopt;
  return RECEIVE_BUFFER_BYTES;
}

void set_connection_options(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int secs = KEEP_ALIVE_SECS;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  // Connections come over loopback, where a sender fills any window at once. While the window is full its
  // data waits in its own queue, and each window update the agent sends runs that sender's transmission in
  // the agent's thread, so an agent that falls behind a bulk upload falls further behind. A buffer larger
  // than the kernel's own sizing reaches keeps that work with the sender.
  static const std::optional<int> buffer = receive_buffer_for(system_rmem_max());
  if (buffer) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*buffer, sizeof *buffer);
}

}  // namespace agent::detail
