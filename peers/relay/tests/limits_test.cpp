// What clients that misbehave cannot make the relay hold: offers, backlogs, slots and connections.

#include <gtest/gtest.h>

#include "relay_steps.hpp"
#include "testing/eventually.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

TEST(RelayLimits, AlpnRecordKeepsOnlyTheLatestOffersCutShort) {
  auto relay = start_relay();
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("p" + std::to_string(i));
  for (int i = 0; i < 120; ++i) ASSERT_FALSE(handshake_offering(*relay, many));
  ASSERT_TRUE(handshake_offering(*relay, {"h2", "vantreska/1"}));

  const auto offers = relay->alpn_offers();
  ASSERT_EQ(offers.size(), 100u);
  EXPECT_EQ(offers.back(), (std::vector<std::string>{"h2", "vantreska/1"}));
  ASSERT_EQ(offers.front().size(), 16u);
  EXPECT_EQ(offers.front().front(), "p0");
  EXPECT_EQ(offers.front().back(), "p15");
}

TEST(RelayLimits, HostThatReadsNothingIsClosedOnceItsBacklogIsFull) {
  auto relay = start_relay();
  auto [host, viewer, request] = asked(*relay);
  const auto online = [&] {
    const auto hosts = relay->hosts();
    return hosts.size() == 1 && hosts.front().online;
  };
  // The host reads nothing more, so the viewer's chats pile up for it: far more than the socket buffers
  // and the relay's bound hold together.
  const std::string text(3500, 'x');
  for (int i = 0; i < 20'000 && (i % 500 != 0 || online()); ++i) ASSERT_TRUE(viewer.chat(text));
  EXPECT_TRUE(vtest::eventually([&] { return !online(); }));
  // The request waits for the host to come back, as for any host that went offline.
  EXPECT_FALSE(viewer.wait_for<event::Denied>(QUIET));
}

TEST(RelayLimits, HostThatMissesItsPongsIsDroppedAndFreesItsSlot) {
  RelayOptions options;
  options.max_waiting = 1;
  options.timings = fast_timings();
  options.timings.ping_interval = 20ms;
  auto relay = start_relay(std::move(options));
  auto silent = attend(*relay);  // answers no Ping
  EXPECT_TRUE(silent.link.ends_within());
  auto next = attend(*relay);
  EXPECT_NE(next.assigned.number, silent.assigned.number);
}

TEST(RelayLimits, ManageConnectionThatSendsNothingIsClosed) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.manage_idle = 100ms;
  auto relay = start_relay(std::move(options));
  auto manage = raw_viewer(*relay, vmsg::Manage{});
  manage.send(vmsg::IssueSetupCode{});
  auto code = manage.next();
  ASSERT_TRUE(code);
  EXPECT_TRUE(std::holds_alternative<vev::SetupCode>(*code));
  EXPECT_TRUE(manage.link.ends_within());
}

}  // namespace
}  // namespace peers::test
