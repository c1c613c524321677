#include "accounts/limiter.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace accounts {
namespace {

using std::chrono::seconds;
namespace lg = base::log;

const PeerIp PEER_P = PeerIp::v4({192, 0, 2, 1});
const PeerIp PEER_Q = PeerIp::v4({192, 0, 2, 2});
const PeerIp PEER_P_MAPPED = PeerIp::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});

enum class Pw { Wrong, Right };

// One line of a scenario: `times` attempts, each a login and, when it may proceed, the result of the
// password check. Every attempt of the line must give the same answer.
struct Step {
  int times = 1;
  std::string name = "alice";  // "alice" is an account, other names are not
  std::optional<PeerIp> peer;
  bool fresh_peer = false;  // a new address for every attempt
  bool fresh_name = false;  // a new unknown name for every attempt
  Pw pw = Pw::Wrong;
  std::optional<Duration> locked;  // the expected retry time; none: Proceed
  Duration then_wait{};
  std::optional<std::uint32_t> pair_count;  // afterwards, for the last pair (0: no record)
  std::optional<std::uint32_t> name_count;  // afterwards, for the name's window
};

struct Scenario {
  const char* title;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.title; }

class Limiter : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    auto opened = open_account_store(dir_.path(), clock_);
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    store_.users["alice"] = "hash-of-alice";
  }

  std::uint32_t pair_count(const std::string& name, const std::optional<PeerIp>& peer) const {
    const PairKey key{name, peer};
    for (const auto* map : {&store_.failures_known, &store_.failures_unknown}) {
      if (const auto it = map->find(key); it != map->end()) return it->second.count;
    }
    return 0;
  }

  vtest::TempDir dir_;
  vtest::FakeClock clock_;
  AccountStore store_;
  int fresh_ = 0;
};

TEST_P(Limiter, Scenario) {
  int line = 0;
  for (const auto& step : GetParam().steps) {
    ++line;
    std::string name = step.name;
    std::optional<PeerIp> peer = step.peer;
    for (int i = 0; i < step.times; ++i) {
      SCOPED_TRACE(::testing::Message() << "line " << line << ", attempt " << i + 1);
      if (step.fresh_name) name = "guess" + std::to_string(fresh_);
      if (step.fresh_peer)
        peer = PeerIp::v4({10, 0, static_cast<std::uint8_t>(fresh_ / 256), static_cast<std::uint8_t>(fresh_ % 256)});
      ++fresh_;
      const auto check = login(store_, name, peer, clock_.now());
      if (step.locked) {
        ASSERT_EQ(check, LoginCheck(Locked{*step.locked}));
        continue;
      }
      const std::optional<std::string> hash =
          name == "alice" ? std::optional<std::string>("hash-of-alice") : std::nullopt;
      ASSERT_EQ(check, LoginCheck(Proceed{hash}));
      record_login_result(store_, name, peer, step.pw == Pw::Right && name == "alice");
    }
    SCOPED_TRACE(::testing::Message() << "after line " << line);
    if (step.pair_count) {
      EXPECT_EQ(pair_count(name, peer), *step.pair_count);
    }
    if (step.name_count) {
      ASSERT_TRUE(store_.name_windows.contains(name));
      EXPECT_EQ(store_.name_windows.at(name).count, *step.name_count);
    }
    clock_.advance(step.then_wait);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Limiter,
    ::testing::Values(
        Scenario{"FiveWrongLockThePairForAMinute",
                 {{.times = 4, .pair_count = 4},
                  {.pair_count = 5},  // the fifth is still checked
                  {.times = 3, .locked = seconds(60), .then_wait = seconds(59), .pair_count = 5},
                  {.locked = seconds(1), .then_wait = seconds(1)},
                  {.pair_count = 1, .name_count = 6}}},
        Scenario{"FourWrongThenRightRemovesTheRecordAndItsOwnLock",
                 {{.times = 4}, {.pw = Pw::Right, .pair_count = 0, .name_count = 4}, {.pair_count = 1}}},
        Scenario{"UnknownNameLocksLikeAKnownOne",
                 {{.times = 5, .name = "mallory", .pair_count = 5}, {.name = "mallory", .locked = seconds(60)}, {}}},
        Scenario{"NameWindowLocksForEveryPeerUntilItEnds",
                 {{.times = 300, .fresh_peer = true, .then_wait = seconds(100), .name_count = 300},
                  {.pw = Pw::Right, .locked = seconds(500)},
                  {.peer = PEER_P, .pw = Pw::Right, .locked = seconds(500)},
                  {.fresh_peer = true, .locked = seconds(500), .then_wait = seconds(500)},
                  {.fresh_peer = true, .name_count = 1}}},
        Scenario{"AddressWindowLocksEveryNameUntilItEnds",
                 {{.times = 30, .peer = PEER_P, .fresh_name = true, .then_wait = seconds(10)},
                  {.peer = PEER_P, .pw = Pw::Right, .locked = seconds(50)},
                  {.peer = PEER_P, .fresh_name = true, .locked = seconds(50)},
                  {.peer = PEER_P_MAPPED, .pw = Pw::Right, .then_wait = seconds(50)},
                  {.peer = PEER_P, .fresh_name = true}}},
        Scenario{"TrustPassesTheAddressLockButNotThePairLock",
                 {{.peer = PEER_P, .pw = Pw::Right},
                  {.times = 30, .peer = PEER_P, .fresh_name = true},
                  {.peer = PEER_P, .fresh_name = true, .locked = seconds(60)},
                  {.peer = PEER_P, .pw = Pw::Right},
                  {.peer = PEER_Q, .pw = Pw::Right},
                  {.times = 5, .peer = PEER_P},
                  {.peer = PEER_P, .pw = Pw::Right, .locked = seconds(60)}}},
        Scenario{"TrustPassesTheNameLockForThirtyDays",
                 {{.peer = PEER_P, .pw = Pw::Right, .then_wait = TRUST_TIME - seconds(10)},
                  {.times = 300, .fresh_peer = true},
                  {.peer = PEER_Q, .pw = Pw::Right, .locked = seconds(600)},
                  {.peer = PEER_P_MAPPED, .pw = Pw::Right, .locked = seconds(600)},
                  {.peer = PEER_P, .then_wait = seconds(10), .name_count = 301},
                  {.peer = PEER_P, .pw = Pw::Right, .locked = seconds(590)}}},
        Scenario{"PairLockFirstThenNameThenAddress",
                 {{.times = 5, .peer = PEER_Q},
                  {.times = 30, .peer = PEER_P, .fresh_name = true, .then_wait = seconds(10)},
                  {.times = 295, .fresh_peer = true, .name_count = 300},
                  {.peer = PEER_Q, .pw = Pw::Right, .locked = seconds(50)},
                  {.peer = PEER_P, .pw = Pw::Right, .locked = seconds(590)}}}),
    [](const auto& p) { return std::string(p.param.title); });

class LimiterState : public Limiter {};

TEST_F(LimiterState, TrustedListKeepsSixteenNewestAndMovesARepeatToTheEnd) {
  std::vector<PeerIp> peers;
  for (std::uint8_t i = 1; i <= 17; ++i) peers.push_back(PeerIp::v4({10, 1, 0, i}));
  for (const auto& p : peers) {
    ASSERT_TRUE(std::holds_alternative<Proceed>(login(store_, "alice", p, clock_.now())));
    record_login_result(store_, "alice", p, true);
    clock_.advance(seconds(1));
  }
  auto ips = [&] {
    std::vector<PeerIp> out;
    for (const auto& t : store_.trusted.at("alice")) out.push_back(t.ip);
    return out;
  };
  EXPECT_EQ(ips(), std::vector<PeerIp>(peers.begin() + 1, peers.end()));

  record_login_result(store_, "alice", peers[5], true);
  auto expected = std::vector<PeerIp>(peers.begin() + 1, peers.end());
  std::erase(expected, peers[5]);
  expected.push_back(peers[5]);
  EXPECT_EQ(ips(), expected);
  EXPECT_EQ(store_.trusted.at("alice").back().at, clock_.now());
}

TEST_F(LimiterState, FullPairMapSkipsANewNameButStillChecksIt) {
  lg::ScopedCapture cap(lg::Level::Debug);
  for (std::size_t i = 0; i < MAX_TRACKED; ++i) {
    ASSERT_TRUE(std::holds_alternative<Proceed>(login_from_agent(store_, "n" + std::to_string(i), clock_.now())));
  }
  clock_.advance(seconds(59));
  EXPECT_EQ(login_from_agent(store_, "newcomer", clock_.now()), LoginCheck(Proceed{std::nullopt}));
  EXPECT_EQ(store_.failures_unknown.size(), MAX_TRACKED);
  EXPECT_FALSE(store_.failures_unknown.contains(PairKey{"newcomer", std::nullopt}));
  EXPECT_FALSE(store_.name_windows.contains("newcomer"));
  EXPECT_TRUE(cap.contains("로그인 실패 기록이 가득 참(1분 안에 1024칸)"));

  // Known names always get their window; once the old records are a minute old they make room.
  EXPECT_EQ(login_from_agent(store_, "alice", clock_.now()), LoginCheck(Proceed{"hash-of-alice"}));
  EXPECT_TRUE(store_.name_windows.contains("alice"));
  clock_.advance(seconds(1));
  EXPECT_EQ(login_from_agent(store_, "newcomer", clock_.now()), LoginCheck(Proceed{std::nullopt}));
  EXPECT_EQ(store_.failures_unknown.size(), 1u);
  EXPECT_TRUE(store_.failures_unknown.contains(PairKey{"newcomer", std::nullopt}));
}

TEST_F(LimiterState, PruningKeepsLockedAndRecentRecords) {
  auto fail = [&](const std::string& name, int times) {
    for (int i = 0; i < times; ++i) (void)login_from_agent(store_, name, clock_.now());
  };
  for (std::size_t i = 0; i < MAX_TRACKED - 3; ++i) fail("n" + std::to_string(i), 1);
  fail("expired", 5);
  clock_.advance(seconds(30));
  fail("recent", 1);
  fail("locked", 5);
  ASSERT_EQ(store_.failures_unknown.size(), MAX_TRACKED);
  clock_.advance(seconds(30));
  fail("newcomer", 1);
  std::vector<std::string> left;
  for (const auto& [key, record] : store_.failures_unknown) left.push_back(key.name);
  EXPECT_EQ(left, (std::vector<std::string>{"locked", "newcomer", "recent"}));
}

TEST_F(LimiterState, ANameThatBecomesAnAccountLosesBothRecordsOnSuccess) {
  for (int i = 0; i < 2; ++i) (void)login_from_agent(store_, "bob", clock_.now());
  store_.users["bob"] = "hash-of-bob";
  EXPECT_EQ(login_from_agent(store_, "bob", clock_.now()), LoginCheck(Proceed{"hash-of-bob"}));
  const PairKey bob{"bob", std::nullopt};
  EXPECT_EQ(store_.failures_unknown.at(bob).count, 2u);
  EXPECT_EQ(store_.failures_known.at(bob).count, 1u);
  record_login_result_from_agent(store_, "bob", true);
  EXPECT_FALSE(store_.failures_unknown.contains(bob));
  EXPECT_FALSE(store_.failures_known.contains(bob));
  EXPECT_EQ(store_.name_windows.at("bob").count, 2u);
  EXPECT_TRUE(store_.ip_windows.empty());
  EXPECT_TRUE(store_.trusted.empty());
}

TEST_F(LimiterState, ForgetDropsEveryRecordOfTheNameButNoAddressWindow) {
  for (const auto& peer : {std::optional<PeerIp>{}, std::optional(PEER_P), std::optional(PEER_Q)}) {
    (void)login(store_, "alice", peer, clock_.now());
    (void)login(store_, "alicia", peer, clock_.now());
  }
  record_login_result(store_, "alice", PEER_P, true);
  ASSERT_TRUE(store_.trusted.contains("alice"));
  forget_user_limits(store_, "alice");
  EXPECT_TRUE(store_.failures_known.empty());
  EXPECT_EQ(store_.failures_unknown.size(), 3u);
  EXPECT_FALSE(store_.name_windows.contains("alice"));
  EXPECT_TRUE(store_.name_windows.contains("alicia"));
  EXPECT_FALSE(store_.trusted.contains("alice"));
  EXPECT_EQ(store_.ip_windows.size(), 2u);
}

}  // namespace
}  // namespace accounts
