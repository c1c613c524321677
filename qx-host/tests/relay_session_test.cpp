#include "relay_session.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "support.hpp"
#include "testing/eventually.hpp"
#include "texts.hpp"

namespace qx_host::test {
namespace {

const proto::ViewerId VIEWER{1, 2, 3};

TEST(SessionEndFor, OnlyTheRelaysVerdictsEndASessionAndOnlyPingIsAnsweredHere) {
  struct Case {
    proto::RelayMsg msg;
    SessionAction want;
  };
  const Case cases[] = {
      {proto::relay::Outdated{}, EndSession{texts::RELAY_OUTDATED, RetryDelay::Long}},
      {proto::relay::Busy{}, EndSession{texts::RELAY_BUSY, RetryDelay::Short}},
      {proto::relay::Revoked{}, EndSession{texts::RELAY_REVOKED, RetryDelay::Long}},
      {proto::relay::Ping{}, AnswerPong{}},
      {proto::relay::Assigned{"123456789", {}, "x"}, HandToHost{}},
      {proto::relay::DeviceRegistered{"id", {}}, HandToHost{}},
      {proto::relay::ConnectRequest{VIEWER, "kim"}, HandToHost{}},
      {proto::relay::WakeOnLan{}, HandToHost{}},
  };
  for (const auto& c : cases) EXPECT_EQ(session_end_for(c.msg), c.want) << c.msg.index();
  const RelayTimings t = fast_timings();
  EXPECT_EQ(delay_of(RetryDelay::Short, t), t.retry_short);
  EXPECT_EQ(delay_of(RetryDelay::Long, t), t.retry_long);
}

class RelaySession : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{2, "host-test", {}}};
  ScriptedRelay relay;
  Outbox::Ends outbox = Outbox::make();
  std::mutex mutex;
  std::vector<proto::RelayMsg> handed;  // guarded by mutex
  SystemInfoSource system_info = [] { return proto::SystemInfo{"pc", "Linux", "kim", false, std::nullopt}; };
  RelayTimings timings = fast_timings();

  SessionHost host() {
    SessionHost h;
    h.config = Config{relay.address(), relay.fingerprint()};
    h.host_role = [] { return proto::HostRole(proto::role::Attended{}); };
    h.handle_relay_msg = [this](proto::RelayMsg msg) {
      std::lock_guard lock(mutex);
      handed.push_back(std::move(msg));
    };
    h.system_info = system_info;
    return h;
  }
  std::future<std::optional<RelaySessionError>> start() {
    RelayNet net = fast_net(runtime);
    net.timings = timings;
    return start_on(runtime, serve_relay_session(host(), outbox.receiver, std::move(net)));
  }
  // The session's connection once its Hello has arrived.
  std::unique_ptr<ScriptedConn> greeted() {
    auto conn = relay.accept();
    if (!conn) return nullptr;
    auto hello = conn->read();
    EXPECT_TRUE(hello && std::holds_alternative<proto::host::Hello>(*hello));
    return conn;
  }
  // A Pong proves that the session serves (backlog discarded, reader running).
  static void ping_pong(ScriptedConn& conn) {
    ASSERT_TRUE(conn.send(proto::relay::Ping{}));
    auto pong = conn.read();
    ASSERT_TRUE(pong) << pong.error().text;
    EXPECT_TRUE(std::holds_alternative<proto::host::Pong>(*pong)) << pong->index();
  }
  static RelaySessionError end_of(std::future<std::optional<RelaySessionError>>& f) {
    EXPECT_EQ(f.wait_for(WAIT), std::future_status::ready);
    return std::move(*f.get());
  }
  std::vector<proto::RelayMsg> handed_so_far() {
    std::lock_guard lock(mutex);
    return handed;
  }

  ~RelaySession() override { runtime.shutdown(0ms); }
};

TEST_F(RelaySession, HelloHasTheExpectedBytes) {
  auto done = start();
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  auto frame = conn->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->channel, proto::Channel::Control);
  const std::vector<std::uint8_t> want = {0x00, 0x02,        // Hello, version 2
                                          0x00, 0x00, 0x00,  // Attended, no code or ticket
                                          0x02, 'p',  'c',  0x05, 'L',  'i', 'n', 'u', 'x',  // computer, os
                                          0x03, 'k',  'i',  'm',  0x00, 0x00};  // user, not elevated, no MAC
  EXPECT_EQ(frame->payload, want);
  conn->close();
  EXPECT_EQ(end_of(done), (RelaySessionError{std::string(texts::RELAY_LOST), timings.retry_short}));
}

TEST_F(RelaySession, PingIsAnsweredAtOnceAndOtherMessagesGoToTheHost) {
  auto done = start();
  auto conn = greeted();
  ASSERT_TRUE(conn);
  ping_pong(*conn);  // before any Assigned
  EXPECT_TRUE(handed_so_far().empty());
  const std::vector<proto::RelayMsg> sent = {proto::relay::Assigned{"123456789", {}, "Vantreska"},
                                             proto::relay::DeviceRegistered{"id", {}},
                                             proto::relay::ConnectRequest{VIEWER, "kim"}};
  for (const auto& m : sent) ASSERT_TRUE(conn->send(m));
  ping_pong(*conn);
  EXPECT_EQ(handed_so_far(), sent);
  conn->close();
  EXPECT_EQ(end_of(done).text, texts::RELAY_LOST);
}

TEST_F(RelaySession, TheRelaysVerdictEndsTheSessionWithItsDelay) {
  struct Case {
    proto::RelayMsg verdict;
    RelaySessionError want;
  };
  const Case cases[] = {
      {proto::relay::Busy{}, {std::string(texts::RELAY_BUSY), timings.retry_short}},
      {proto::relay::Outdated{}, {std::string(texts::RELAY_OUTDATED), timings.retry_long}},
      {proto::relay::Revoked{}, {std::string(texts::RELAY_REVOKED), timings.retry_long}},
  };
  for (const auto& c : cases) {
    auto done = start();
    auto conn = greeted();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(c.verdict));
    EXPECT_EQ(end_of(done), c.want);
    EXPECT_TRUE(conn->ends_within());  // and the connection is gone with it
  }
}

TEST_F(RelaySession, ConnectFailuresEndTheSessionShortly) {
  relay.next(ScriptedRelay::Mode::OtherCert);
  auto done = start();
  EXPECT_EQ(end_of(done), (RelaySessionError{std::string(texts::RELAY_PIN_FAILED), timings.retry_short}));
}

TEST_F(RelaySession, TheBacklogIsDiscardedAndLaterMessagesGoOut) {
  ASSERT_EQ(outbox.sender.try_push(proto::host::Notice{VIEWER, "queued while disconnected"}), rt::PushResult::Pushed);
  auto done = start();
  auto conn = greeted();
  ASSERT_TRUE(conn);
  ping_pong(*conn);
  ASSERT_EQ(outbox.sender.try_push(proto::host::Notice{VIEWER, "after Hello"}), rt::PushResult::Pushed);
  auto next = conn->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, proto::HostMsg(proto::host::Notice{VIEWER, "after Hello"}));
  conn->close();
  EXPECT_EQ(end_of(done).text, texts::RELAY_LOST);
}

TEST_F(RelaySession, APingDuringAStalledWriteIsAnsweredAfterThatWrite) {
  timings.write = WAIT;
  timings.read = WAIT;  // the relay is quiet meanwhile, and that must not end the session
  auto done = start();
  auto conn = greeted();
  ASSERT_TRUE(conn);
  ping_pong(*conn);
  // Larger than what the socket buffers hold, so the write waits until the relay reads again.
  proto::HostMsg big = proto::host::Chat{VIEWER, std::string(12 << 20, 'x')};
  ASSERT_EQ(outbox.sender.try_push(big), rt::PushResult::Pushed);
  std::this_thread::sleep_for(QUIET);
  ASSERT_TRUE(conn->send(proto::relay::Ping{}));
  std::this_thread::sleep_for(QUIET);
  auto first = conn->read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), proto::encode_link_msg(big).size());
  auto second = conn->read();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(std::holds_alternative<proto::host::Pong>(*second));
  conn->close();
  EXPECT_EQ(end_of(done).text, texts::RELAY_LOST);
}

TEST_F(RelaySession, AFailingDescriptionGreetsWithAnEmptyOne) {
  system_info = []() -> proto::SystemInfo { throw std::runtime_error("no registry"); };
  auto done = start();
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  auto hello = conn->read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<proto::host::Hello>(*hello).info, proto::SystemInfo{});
  ping_pong(*conn);  // and the session goes on
  conn->close();
  EXPECT_EQ(end_of(done).text, texts::RELAY_LOST);
}

TEST_F(RelaySession, SilenceEndsTheSessionAsALostConnection) {
  auto done = start();
  auto conn = greeted();
  ASSERT_TRUE(conn);
  EXPECT_EQ(end_of(done), (RelaySessionError{std::string(texts::RELAY_LOST), timings.retry_short}));
  EXPECT_TRUE(conn->ends_within());
}

}  // namespace
}  // namespace qx_host::test
