#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/network_interface.hpp"
#include "platform/process.hpp"

namespace platform {

namespace {

void add_attr(std::vector<std::uint8_t>& msg, std::uint16_t type, const void* data, std::size_t len) {
  rtattr attr{};
  attr.rta_type = type;
  attr.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
  const std::size_t at = msg.size();
  msg.resize(at + RTA_SPACE(len), 0);
  std::memcpy(msg.data() + at, &attr, sizeof attr);
  std::memcpy(msg.data() + at + RTA_LENGTH(0), data, len);
  auto* header = reinterpret_cast<nlmsghdr*>(msg.data());
  header->nlmsg_len = static_cast<std::uint32_t>(msg.size());
}

// Sends one request and returns the first answer of `want` type (or the kernel's error).
base::Result<std::vector<std::uint8_t>> ask_kernel(std::vector<std::uint8_t> request, std::uint16_t want) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::unexpected(base::IoError::from_errno(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(base::IoError::from_errno(errno));
  }
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return std::unexpected(base::IoError::from_errno(err->error < 0 ? -err->error : EPROTO));
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::unexpected(base::IoError::from_errno(ENOENT));
      if (h->nlmsg_type == want) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(h);
        return std::vector<std::uint8_t>(begin, begin + h->nlmsg_len);
      }
    }
  }
}

std::vector<std::uint8_t> request_header(std::uint16_t type, const void* body, std::size_t body_len) {
  std::vector<std::uint8_t> msg(NLMSG_SPACE(body_len), 0);
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(h), body, body_len);
  msg.resize(NLMSG_ALIGN(h->nlmsg_len));
  return msg;
}

// Calls `f(type, data, len)` for every attribute after the fixed body of `answer`.
template <class F>
void for_each_attr(const std::vector<std::uint8_t>& answer, std::size_t body_len, F&& f) {
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer.data());
  int left = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_SPACE(body_len));
  const auto* attr = reinterpret_cast<const rtattr*>(answer.data() + NLMSG_SPACE(body_len));
  for (; left > 0 && RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    f(attr->rta_type, static_cast<const std::uint8_t*>(RTA_DATA(attr)), RTA_PAYLOAD(attr));
  }
}

}  // namespace

base::Result<int> route_interface(std::array<std::uint8_t, 4> ipv4) {
  rtmsg body{};
  body.rtm_family = AF_INET;
  body.rtm_dst_len = 32;
  auto request = request_header(RTM_GETROUTE, &body, sizeof body);
  add_attr(request, RTA_DST, ipv4.data(), ipv4.size());
  auto answer = ask_kernel(std::move(request), RTM_NEWROUTE);
  if (!answer) return std::unexpected(answer.error());
  std::optional<int> index;
  for_each_attr(*answer, sizeof(rtmsg), [&](std::uint16_t type, const std::uint8_t* data, std::size_t len) {
    if (type == RTA_OIF && len >= sizeof(std::uint32_t)) {
      std::uint32_t oif = 0;
      std::memcpy(&oif, data, sizeof oif);
      index = static_cast<int>(oif);
    }
  });
  if (!index) return std::unexpected(base::IoError::from_errno(ENODEV));
  return *index;
}

base::Result<std::vector<std::uint8_t>> interface_hardware_address(int index) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = index;
  auto answer = ask_kernel(request_header(RTM_GETLINK, &body, sizeof body), RTM_NEWLINK);
  if (!answer) return std::unexpected(answer.error());
  std::vector<std::uint8_t> address;
  for_each_attr(*answer, sizeof(ifinfomsg), [&](std::uint16_t type, const std::uint8_t* data, std::size_t len) {
    if (type == IFLA_ADDRESS) address.assign(data, data + len);
  });
  return address;
}

std::optional<MacBytes> accept_mac(std::span<const std::uint8_t> address) {
  if (address.size() != 6) return std::nullopt;
  if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  MacBytes mac{};
  std::copy(address.begin(), address.end(), mac.begin());
  return mac;
}

std::optional<MacBytes> mac_towards(std::array<std::uint8_t, 4> ipv4) {
  auto index = route_interface(ipv4);
  if (!index) return std::nullopt;
  auto address = interface_hardware_address(*index);
  if (!address) return std::nullopt;
  return accept_mac(*address);
}

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace platform
