#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/network_interface.hpp"
#include "testing/child.hpp"
#include "testing/net_namespace.hpp"

namespace platform {
namespace {

constexpr std::array<std::uint8_t, 4> LOOPBACK{127, 0, 0, 1};

TEST(MacProbeTest, AcceptsSixBytesThatAreNotAllZero) {
  const std::vector<std::uint8_t> six{2, 0, 0, 0, 0, 1};
  EXPECT_EQ(accept_mac(six), (MacBytes{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(accept_mac(std::vector<std::uint8_t>(6, 0)), std::nullopt);
  EXPECT_EQ(accept_mac(std::vector<std::uint8_t>{2, 0, 0, 0, 1}), std::nullopt);
  EXPECT_EQ(accept_mac(std::vector<std::uint8_t>(20, 1)), std::nullopt);  // e.g. InfiniBand
  EXPECT_EQ(accept_mac({}), std::nullopt);
}

// The probe in a namespace of the test's own: a veth with a set address, with and without a default route.
TEST(MacProbeTest, RouteTowardsTheProbeAddressNamesTheInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  vtest::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip({"link", "add", "vq0", "type", "veth", "peer", "name", "vq1"}));
  ASSERT_TRUE(ns.ip({"link", "set", "vq0", "address", "02:00:00:00:00:01"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.2/24", "dev", "vq0"}));
  ASSERT_TRUE(ns.ip({"link", "set", "vq0", "up"}));
  ASSERT_TRUE(ns.ip({"link", "set", "vq1", "up"}));

  EXPECT_EQ(ns.inside([] { return mac_towards(); }), std::nullopt) << "no route to 8.8.8.8";
  const auto unreachable = ns.inside([] { return route_interface(DEFAULT_PROBE_ADDRESS); });
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text, "Network is unreachable (os error 101)");

  ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "10.77.0.1"}));
  EXPECT_EQ(ns.inside([] { return mac_towards(); }), (MacBytes{2, 0, 0, 0, 0, 1}));
  // The independent lookup names the same interface.
  const auto route = vtest::run_process({"ip", "-n", ns.name(), "-o", "route", "get", "8.8.8.8"});
  EXPECT_NE(route.out.find("dev vq0"), std::string::npos) << route.out;
  const auto index = ns.inside([] { return route_interface(DEFAULT_PROBE_ADDRESS); });
  ASSERT_TRUE(index);
  const auto link = vtest::run_process({"ip", "-n", ns.name(), "-o", "link", "show", "vq0"});
  EXPECT_TRUE(link.out.starts_with(std::to_string(*index) + ": vq0")) << link.out;
}

TEST(MacProbeTest, LoopbackHasAnAllZeroAddressAndGivesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  vtest::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  const auto address = ns.inside([] {
    auto index = route_interface(LOOPBACK);
    return index ? interface_hardware_address(*index) : std::unexpected(index.error());
  });
  ASSERT_TRUE(address) << address.error().text;
  EXPECT_EQ(*address, std::vector<std::uint8_t>(6, 0));
  EXPECT_EQ(ns.inside([] { return mac_towards(LOOPBACK); }), std::nullopt);
}

}  // namespace
}  // namespace platform
