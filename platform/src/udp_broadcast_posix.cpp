#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/udp_broadcast.hpp"

namespace platform {

base::Result<void> send_datagrams(std::span<const std::uint8_t> packet, const UdpDestination& to, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  const auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(base::IoError::from_errno(err));
  };
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail(errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(errno);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  std::memcpy(&dest.sin_addr.s_addr, to.address.data(), 4);
  dest.sin_port = htons(to.port);
  for (int i = 0; i < count; ++i) {
    ssize_t n;
    do {
      n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
  }
  ::close(fd);
  return {};
}

}  // namespace platform
