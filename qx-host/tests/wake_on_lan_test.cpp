#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "system_info.hpp"
#include "testing/eventually.hpp"
#include "testing/net_namespace.hpp"
#include "texts.hpp"

namespace qx_host {
namespace {

const proto::MacAddress MAC{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

std::string expected_packet() {
  std::string p(6, '\xFF');
  for (int i = 0; i < 16; ++i) p.append(reinterpret_cast<const char*>(MAC.data()), MAC.size());
  return p;
}

// A UDP socket bound to `address`:`port` (0: any free port) that collects datagrams.
class Receiver {
 public:
  explicit Receiver(in_addr_t address, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  // Every datagram that arrives until none has come for `quiet`.
  std::vector<std::string> drain(int quiet_ms = 200) {
    std::vector<std::string> got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return got;
      char buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return got;
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

TEST(WakeOnLanTest, MagicPacketBytes) {
  const auto packet = magic_packet(MAC);
  EXPECT_EQ(std::string(packet.begin(), packet.end()), expected_packet());
}

TEST(WakeOnLanTest, ThreeDatagramsToTheGivenDestination) {
  Receiver rx(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(rx.bound());
  base::log::ScopedCapture log;
  send_wake_on_lan(MAC, platform::UdpDestination{{127, 0, 0, 1}, rx.port()});
  EXPECT_EQ(rx.drain(), std::vector<std::string>(3, expected_packet()));
  EXPECT_TRUE(log.lines().empty());
}

TEST(WakeOnLanTest, TheFirstFailureIsLoggedOnceAndEndsTheSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  vtest::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "down"}));  // nothing is reachable in there
  base::log::ScopedCapture log;
  ns.inside([] { send_wake_on_lan(MAC); });
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "qx_host::win");
  EXPECT_EQ(lines[0].message, fmt::format(texts::WAKE_ON_LAN_FAILED, "Network is unreachable (os error 101)"));
}

// The real limited broadcast to port 9, from one namespace of the test's own into another over a veth.
TEST(WakeOnLanTest, LimitedBroadcastReachesTheNeighbour) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  vtest::NetNamespace sender;
  vtest::NetNamespace neighbour;
  ASSERT_TRUE(sender.ok() && neighbour.ok());
  ASSERT_TRUE(sender.ip({"link", "add", "wq0", "type", "veth", "peer", "name", "wq1", "netns", neighbour.name()}));
  ASSERT_TRUE(sender.ip({"addr", "add", "10.78.0.2/24", "dev", "wq0"}));
  ASSERT_TRUE(sender.ip({"link", "set", "wq0", "up"}));
  ASSERT_TRUE(sender.ip({"route", "add", "default", "dev", "wq0"}));
  ASSERT_TRUE(neighbour.ip({"addr", "add", "10.78.0.3/24", "dev", "wq1"}));
  ASSERT_TRUE(neighbour.ip({"link", "set", "wq1", "up"}));
  ASSERT_TRUE(vtest::eventually([&] { return sender.link_carries("wq0") && neighbour.link_carries("wq1"); }));

  std::optional<Receiver> rx;
  neighbour.inside([&] { rx.emplace(htonl(INADDR_ANY), 9); });  // the socket stays in that namespace
  ASSERT_TRUE(rx->bound());
  base::log::ScopedCapture log;
  sender.inside([] { send_wake_on_lan(MAC); });
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0].message;
  EXPECT_EQ(rx->drain(), std::vector<std::string>(3, expected_packet()));
}

}  // namespace
}  // namespace qx_host
