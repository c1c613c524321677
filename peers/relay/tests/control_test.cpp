// The host side: control connections (numbers, resume, pings, Busy) and registration.

#include <gtest/gtest.h>

#include "relay_steps.hpp"
#include "testing/eventually.hpp"

namespace peers::test {
namespace {

using namespace proto::relay;

// ---- control connection

TEST(RelayControl, AttendedHelloIsAssignedNineDigitsWithTheLabel) {
  RelayOptions options;
  options.label = "지원팀";
  auto relay = start_relay(std::move(options));
  auto host = attend(*relay, std::nullopt, std::string("inv-1"));
  EXPECT_TRUE(nine_digits(host.assigned.number)) << host.assigned.number;
  EXPECT_EQ(host.assigned.label, "지원팀");

  auto second = attend(*relay);
  EXPECT_NE(second.assigned.number, host.assigned.number);
  EXPECT_NE(second.assigned.token, host.assigned.token);

  const auto seen = relay->hellos();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<proto::role::Attended>(seen[0].hello.role).invite_code, "inv-1");
  EXPECT_EQ(seen[0].hello.info.computer, "pc");
}

TEST(RelayControl, ResumeGivesTheSameNumberAndTheOldConnectionIsClosed) {
  auto relay = start_relay();
  auto first = attend(*relay);
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.assigned.number, first.assigned.number);
  EXPECT_TRUE(first.link.ends_within());
  EXPECT_FALSE(again.link.ends_within(QUIET));

  auto forged_token = first.assigned.token;
  forged_token[0] ^= 1;
  auto stranger = attend(*relay, proto::ResumeTicket{first.assigned.number, forged_token});
  EXPECT_NE(stranger.assigned.number, first.assigned.number);
  EXPECT_FALSE(again.link.ends_within(QUIET));
}

TEST(RelayControl, NumberIsKeptWhileTheHostReconnects) {
  auto relay = start_relay();
  auto first = attend(*relay);
  first.link.close();
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.assigned.number, first.assigned.number);
}

TEST(RelayControl, NumberIsReleasedAfterTheReservation) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.reservation = 50ms;
  auto relay = start_relay(std::move(options));
  auto first = attend(*relay);
  first.link.close();
  EXPECT_TRUE(vtest::eventually([&] { return relay->hosts().empty(); }));
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_NE(again.assigned.number, first.assigned.number);
}

TEST(RelayControl, OtherVersionsAreOutdated) {
  auto relay = start_relay();
  for (const proto::HostRole& role :
       {proto::HostRole(proto::role::Attended{}), proto::HostRole(proto::role::Register{"whatever"})}) {
    auto link = HostLink::open_to(*relay);
    ASSERT_TRUE(link.send(hello_as(role, 3)));
    EXPECT_TRUE(link.expect<Outdated>());
    EXPECT_TRUE(link.ends_within());
  }
}

TEST(RelayControl, PingsComeAtTheConfiguredInterval) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.ping_interval = 40ms;
  auto relay = start_relay(std::move(options));
  auto host = attend(*relay);
  std::vector<std::chrono::steady_clock::time_point> at;
  while (at.size() < 4) {
    auto msg = host.link.read();
    ASSERT_TRUE(msg) << msg.error().text;
    ASSERT_TRUE(std::holds_alternative<Ping>(*msg));
    at.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(host.link.send(proto::host::Pong{}));
  }
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 20ms);
}

TEST(RelayControl, BusyWhenTooManyHostsWait) {
  RelayOptions options;
  options.max_waiting = 1;
  auto relay = start_relay(std::move(options));
  auto first = attend(*relay);
  auto second = HostLink::open_to(*relay);
  ASSERT_TRUE(second.send(hello_as(proto::role::Attended{})));
  EXPECT_TRUE(second.expect<Busy>());
  EXPECT_TRUE(second.ends_within());
  // Coming back with its ticket is not a new waiting host.
  auto again = attend(*relay, proto::ResumeTicket{first.assigned.number, first.assigned.token});
  EXPECT_EQ(again.assigned.number, first.assigned.number);
}

TEST(RelayControl, HelloOrBridgeOnAControlConnectionEndsIt) {
  auto relay = start_relay();
  for (const proto::HostMsg& wrong :
       {proto::HostMsg(hello_as(proto::role::Attended{})), proto::HostMsg(proto::host::Bridge{{}, "u", "p", "f"})}) {
    auto host = attend(*relay);
    ASSERT_TRUE(host.link.send(wrong));
    EXPECT_TRUE(host.link.ends_within());
  }
}

// ---- registration

TEST(RelayRegistration, SetupCodeRegistersOnceAndTheDeviceLogsIn) {
  RelayOptions options;
  options.setup_codes = {"abcdefghjkmn"};
  auto relay = start_relay(std::move(options));
  for (const std::string& code :
       {std::string("abcdefghjkmn"), relay->issue_setup_code(), *issue_setup_code(access_to(*relay))}) {
    SCOPED_TRACE(code);
    const auto pc = register_pc(*relay, code);
    auto service = log_in_pc(*relay, pc);

    auto reuse = HostLink::open_to(*relay);
    ASSERT_TRUE(reuse.send(hello_as(proto::role::Register{code})));
    EXPECT_TRUE(reuse.expect<Revoked>());
    EXPECT_TRUE(reuse.ends_within());
  }
}

TEST(RelayRegistration, UnknownDeviceOrWrongSecretIsRevoked) {
  auto relay = start_relay();
  const auto pc = register_pc(*relay, relay->issue_setup_code());
  auto wrong = pc.secret;
  wrong[31] ^= 0x80;
  for (const auto& role : {proto::role::Registered{pc.id, wrong}, proto::role::Registered{"dev-none", {}}}) {
    auto service = HostLink::open_to(*relay);
    ASSERT_TRUE(service.send(hello_as(role)));
    EXPECT_TRUE(service.expect<Revoked>());
    EXPECT_TRUE(service.ends_within());
  }
}

TEST(RelayRegistration, CodesOutsideTheAlphabetAreRefusedAtStart) {
  RelayOptions options;
  options.setup_codes = {"abcdefghijk0"};  // 'i' and '0' are not in the alphabet
  auto relay = Relay::start(std::move(options));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().text, "not a setup code: \"abcdefghijk0\"");
}

TEST(RelayRegistration, IssuedCodesUseTheSetupCodeAlphabet) {
  auto relay = start_relay();
  const std::string_view alphabet = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  for (int i = 0; i < 20; ++i) {
    const auto code = relay->issue_setup_code();
    ASSERT_EQ(code.size(), 12u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [&](char c) { return alphabet.find(c) != alphabet.npos; }))
        << code;
  }
}

TEST(RelayRegistration, OnlyTheNewestCodesAreHeld) {
  RelayOptions options;
  options.max_setup_codes = 3;
  auto relay = start_relay(std::move(options));
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) codes.push_back(relay->issue_setup_code());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(i);
    auto reg = HostLink::open_to(*relay);
    ASSERT_TRUE(reg.send(hello_as(proto::role::Register{codes[i]})));
    auto reply = reg.read();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(std::holds_alternative<DeviceRegistered>(*reply), i >= 2);
  }
}

TEST(RelayRegistration, ExpiredCodeIsRevoked) {
  RelayOptions options;
  options.timings = fast_timings();
  options.timings.setup_code_life = 0ms;
  auto relay = start_relay(std::move(options));
  auto reg = HostLink::open_to(*relay);
  ASSERT_TRUE(reg.send(hello_as(proto::role::Register{relay->issue_setup_code()})));
  EXPECT_TRUE(reg.expect<Revoked>());
}

}  // namespace
}  // namespace peers::test
