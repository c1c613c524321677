#include "host_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.hpp"
#include "peers/relay.hpp"
#include "support.hpp"
#include "testing/eventually.hpp"
#include "texts.hpp"

namespace qx_host::test {
namespace {

using Clock = std::chrono::steady_clock;

class HostLoop : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{2, "host-test", {}}};
  rt::CancellationToken token;
  std::atomic<int> redraws = 0;
  HostLoopOptions options = [] {
    HostLoopOptions o;
    o.timings = fast_timings();
    o.system_info = [] { return proto::SystemInfo{"pc", "Linux", "kim", false, std::nullopt}; };
    return o;
  }();

  std::shared_ptr<HostShared> shared_for(std::string server, std::string fingerprint,
                                         HostMode mode = mode::Attended{}) {
    return new_host_shared(Config{std::move(server), std::move(fingerprint)}, std::move(mode), nullptr,
                           [this] { ++redraws; });
  }
  std::future<std::optional<std::monostate>> start(std::shared_ptr<HostShared> shared) {
    return start_on(runtime, run_host_loop(std::move(shared), token, runtime.handle(), options));
  }
  static bool ends_within(std::future<std::optional<std::monostate>>& loop, milliseconds wait) {
    return loop.wait_for(wait) == std::future_status::ready;
  }
  static HostStatus status_of(const HostShared& shared) { return shared.ui_snapshot().status; }

  ~HostLoop() override { runtime.shutdown(0ms); }
};

TEST_F(HostLoop, ASecondLoopOnTheSameStateReturnsAtOnceAndDoesNothing) {
  ScriptedRelay relay;
  auto shared = shared_for(relay.address(), relay.fingerprint());
  ASSERT_TRUE(shared->take_outbox_rx());  // as a first loop would
  auto loop = start(shared);
  EXPECT_TRUE(ends_within(loop, WAIT));
  EXPECT_FALSE(shared->runtime());
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(relay.accepted(), 0u);
}

TEST_F(HostLoop, CancellingAHangingConnectStopsAtOnceAndEndsEveryViewerSession) {
  ScriptedRelay relay;
  relay.next(ScriptedRelay::Mode::BlackHole);
  options.timings.connect = WAIT;
  auto shared = shared_for(relay.address(), relay.fingerprint());
  // A session's token, as start_session makes it.
  const rt::CancellationToken viewer = shared->sessions.session_token();
  ASSERT_NE(shared->add_peer(proto::ViewerId{7}, "kim", viewer), 0u);
  const int redraws_before = redraws;
  auto loop = start(shared);
  ASSERT_TRUE(vtest::eventually([&] { return relay.accepted() == 1; }));
  EXPECT_TRUE(shared->runtime());
  const auto cancelled = Clock::now();
  token.cancel();
  ASSERT_TRUE(ends_within(loop, WAIT));
  EXPECT_LT(Clock::now() - cancelled, WAIT / 2);  // nowhere near the connect deadline
  EXPECT_TRUE(viewer.is_cancelled());
  EXPECT_EQ(status_of(*shared), HostStatus(status::Connecting{}));
  EXPECT_EQ(redraws, redraws_before);
  // The receiver went with the loop: queuing now is discarded without error.
  shared->send_notice(proto::ViewerId{7}, "after the end");
}

TEST_F(HostLoop, CancellingWhileThePcIsDescribedDropsTheConnectionWithoutHello) {
  ScriptedRelay relay;
  // Shared with the job, which runs on after the test has let it go.
  auto describing = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  options.system_info = [describing, release] {
    *describing = true;
    while (!*release) std::this_thread::sleep_for(1ms);
    return proto::SystemInfo{};
  };
  auto shared = shared_for(relay.address(), relay.fingerprint());
  auto loop = start(shared);
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(vtest::eventually([&] { return describing->load(); }));
  const auto cancelled = Clock::now();
  token.cancel();
  ASSERT_TRUE(ends_within(loop, WAIT));
  EXPECT_LT(Clock::now() - cancelled, WAIT / 2);  // not held by the job, which never ends by itself
  EXPECT_TRUE(conn->ends_without_data());
  *release = true;
}

TEST_F(HostLoop, EachEndIsLoggedShownAndKeptThroughTheNextAttempt) {
  ScriptedRelay relay;
  base::log::ScopedCapture log(base::log::Level::Info);
  auto shared = shared_for(relay.address(), relay.fingerprint());
  auto loop = start(shared);
  auto first = relay.accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->read());
  ASSERT_TRUE(first->send(proto::relay::Busy{}));
  auto second = relay.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(status_of(*shared), HostStatus(status::Disconnected{std::string(texts::RELAY_BUSY)}));
  EXPECT_GE(second->accepted_at() - first->accepted_at(), options.timings.retry_short);
  bool logged = false;
  for (const auto& line : log.lines()) {
    if (line.level == base::log::Level::Info && line.target == "qx_host" &&
        line.message == "서버와 떨어짐: " + std::string(texts::RELAY_BUSY)) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  token.cancel();
  EXPECT_TRUE(ends_within(loop, WAIT));
}

TEST_F(HostLoop, AMessageQueuedWhileDisconnectedNeverArrivesOneQueuedAfterHelloDoes) {
  ScriptedRelay relay;
  relay.next(ScriptedRelay::Mode::CloseAtOnce);
  auto shared = shared_for(relay.address(), relay.fingerprint());
  const proto::ViewerId viewer{9};
  shared->send_notice(viewer, "while disconnected");
  auto loop = start(shared);
  auto refused = relay.accept();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(vtest::eventually([&] { return std::holds_alternative<status::Disconnected>(status_of(*shared)); }));
  shared->send_notice(viewer, "between attempts");
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  auto hello = conn->read();
  ASSERT_TRUE(hello);
  ASSERT_TRUE(conn->send(proto::relay::Ping{}));
  auto pong = conn->read();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<proto::host::Pong>(*pong));
  shared->send_notice(viewer, "after Hello");
  auto notice = conn->read();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, proto::HostMsg(proto::host::Notice{viewer, "after Hello"}));
  token.cancel();
  EXPECT_TRUE(ends_within(loop, WAIT));
  EXPECT_TRUE(conn->ends_without_data());  // the serving session's connection closes with the loop
}

// Against the stand-in relay: its Hello records show the role and when each attempt came.
TEST_F(HostLoop, TheStandInRelaySeesTheRetryDelayOfEachVerdict) {
  auto relay = stand_in_relay();
  struct Case {
    peers::Misbehaviour how;
    milliseconds at_least;
    milliseconds below;
  };
  const Case cases[] = {
      {peers::Misbehaviour::ReplyBusy, options.timings.retry_short, options.timings.retry_long},
      {peers::Misbehaviour::ReplyOutdated, options.timings.retry_long, WAIT},
      {peers::Misbehaviour::ReplyRevoked, options.timings.retry_long, WAIT},
  };
  for (const auto& c : cases) {
    relay->misbehave(c.how);
    rt::CancellationToken round;
    token = round;
    const std::size_t seen = relay->hellos().size();
    auto shared = shared_for(relay->address(), relay->fingerprint(), mode::Attended{"", "INVITE", std::nullopt});
    auto loop = start(shared);
    ASSERT_TRUE(vtest::eventually([&] { return relay->hellos().size() >= seen + 2; }));
    round.cancel();
    ASSERT_TRUE(ends_within(loop, WAIT));
    const auto hellos = relay->hellos();
    const auto gap = hellos[seen + 1].at - hellos[seen].at;
    EXPECT_GE(gap, c.at_least) << static_cast<int>(c.how);
    EXPECT_LT(gap, c.below) << static_cast<int>(c.how);
    EXPECT_EQ(hellos[seen].hello.role, proto::HostRole(proto::role::Attended{"INVITE", std::nullopt}));
    EXPECT_EQ(hellos[seen].hello.info, options.system_info());
  }
}

}  // namespace
}  // namespace qx_host::test
