// The server's pure rules: reason texts and closing lines, the read-error mapping, retry seconds, the
// machine label, peer labels, and the session loop's choice and ping schedule.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "accounts/limiter.hpp"
#include "agent/server.hpp"
#include "server/connections.hpp"
#include "server/disconnect.hpp"
#include "server/handshake.hpp"
#include "server/session.hpp"
#include "server/tcp_posix.hpp"

namespace agent {
namespace {

using base::log::Level;
using namespace std::chrono_literals;

proto::FrameError io_frame_error(base::IoKind kind, std::string text) {
  return proto::FrameError{proto::FrameError::Io{base::IoError{kind, std::move(text)}}};
}

TEST(DisconnectReasonTest, DisplayTexts) {
  const std::vector<std::pair<DisconnectReason, std::string>> cases = {
      {reason::PeerClosed{}, "상대가 연결을 끊음"},
      {reason::Io{base::IoError{base::IoKind::ConnectionReset, "Connection reset by peer (os error 104)"}},
       "입출력 오류: Connection reset by peer (os error 104)"},
      {reason::Frame{proto::FrameError{proto::FrameError::TooLarge{0x10002}}}, "프레임 오류: frame too large: 65538"},
      {reason::Frame{io_frame_error(base::IoKind::ConnectionReset, "Connection reset by peer (os error 104)")},
       "프레임 오류: io error: Connection reset by peer (os error 104)"},
      {reason::AuthTimeout{}, "인증 시간 초과"},
      {reason::Violation{FIRST_NOT_HELLO}, "규칙 위반: 첫 메시지가 Hello 가 아님"},
      {reason::VersionMismatch{3}, "프로토콜 버전 불일치: 3"},
      {reason::AuthFailed{}, "인증 3회 실패"},
      {reason::NoPong{}, "응답 없음(Ping 에 Pong 이 없음)"},
      {reason::Shutdown{}, "에이전트 종료"},
      {reason::DisconnectAll{}, "서버 화면에서 [모두 끊기]"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(r.text(), text) << r.index();
}

TEST(DisconnectReasonTest, OnlyEndOfStreamIsThePeerClosing) {
  EXPECT_TRUE(disconnect_reason_from_read_error(io_frame_error(base::IoKind::UnexpectedEof, "unexpected end of stream"))
                  .is<reason::PeerClosed>());
  for (const auto& error : {io_frame_error(base::IoKind::ConnectionReset, "reset"),
                            io_frame_error(base::IoKind::InvalidData, "zero-length frame"),
                            proto::FrameError{proto::FrameError::TooLarge{0x1000002}},
                            proto::FrameError{proto::FrameError::UnknownChannel{3}}}) {
    const auto r = disconnect_reason_from_read_error(error);
    ASSERT_TRUE(r.is<reason::Frame>()) << error.text();
    EXPECT_EQ(r.text(), "프레임 오류: " + error.text());
  }
}

TEST(ClosingLinesTest, BeforeAuthenticationByReason) {
  const std::string peer = "127.0.0.1:40000";
  const std::vector<std::pair<DisconnectReason, LogLine>> cases = {
      {reason::PeerClosed{}, {Level::Debug, "127.0.0.1:40000: 인증 전 연결 끝 — 상대가 연결을 끊음"}},
      {reason::Io{base::IoError{base::IoKind::InvalidData, "wrong version number (SSL routines)"}},
       {Level::Debug, "127.0.0.1:40000: 인증 전 연결 끝 — 입출력 오류: wrong version number (SSL routines)"}},
      {reason::AuthTimeout{}, {Level::Debug, "127.0.0.1:40000: 인증 전 연결 끝 — 인증 시간 초과"}},
      {reason::Shutdown{}, {Level::Info, "127.0.0.1:40000: 에이전트 종료로 연결을 닫음"}},
      {reason::Violation{USER_NAME_TOO_LONG},
       {Level::Warn, "127.0.0.1:40000: 연결을 닫음 — 규칙 위반: 사용자 이름이 너무 김"}},
      {reason::AuthFailed{}, {Level::Warn, "127.0.0.1:40000: 연결을 닫음 — 인증 3회 실패"}},
      {reason::VersionMismatch{5}, {Level::Warn, "127.0.0.1:40000: 연결을 닫음 — 프로토콜 버전 불일치: 5"}},
      {reason::Frame{proto::FrameError{proto::FrameError::UnknownChannel{7}}},
       {Level::Warn, "127.0.0.1:40000: 연결을 닫음 — 프레임 오류: unknown channel: 7"}},
  };
  for (const auto& [r, line] : cases) {
    EXPECT_EQ(closing_lines(outcome::EndedBeforeAuth{r}, peer, SHUTDOWN_GRACE), std::vector<LogLine>{line});
  }
}

TEST(ClosingLinesTest, AbandonedAndAfterAuthentication) {
  EXPECT_EQ(closing_lines(outcome::Abandoned{}, "127.0.0.1:5", SHUTDOWN_GRACE),
            (std::vector<LogLine>{{Level::Warn, "127.0.0.1:5: 종료 정리가 12s 안에 끝나지 않아 연결을 버림"},
                                  {Level::Info, "127.0.0.1:5: 에이전트 종료로 연결을 닫음"}}));
  EXPECT_EQ(closing_lines(outcome::Abandoned{}, "127.0.0.1:5", 150ms).front().text,
            "127.0.0.1:5: 종료 정리가 150ms 안에 끝나지 않아 연결을 버림");
  EXPECT_TRUE(closing_lines(outcome::EndedAfterAuth{}, "127.0.0.1:5", SHUTDOWN_GRACE).empty());
}

TEST(ClosingLinesTest, SessionEndQuotesTheUser) {
  const std::string peer = "[::1]:7";
  const std::string user = "홍길동\n가짜 줄";
  const std::vector<std::pair<DisconnectReason, LogLine>> cases = {
      {reason::DisconnectAll{}, {Level::Info, "[::1]:7: 서버 화면의 [모두 끊기]로 연결을 닫음 — \"홍길동\\n가짜 줄\""}},
      {reason::PeerClosed{}, {Level::Info, "[::1]:7: 연결 끊김 — \"홍길동\\n가짜 줄\""}},
      {reason::Shutdown{}, {Level::Info, "[::1]:7: 에이전트 종료로 연결을 닫음 — \"홍길동\\n가짜 줄\""}},
      {reason::NoPong{},
       {Level::Warn, "[::1]:7: 연결을 닫음 — \"홍길동\\n가짜 줄\" — 응답 없음(Ping 에 Pong 이 없음)"}},
      {reason::Violation{UNEXPECTED_CONTROL},
       {Level::Warn, "[::1]:7: 연결을 닫음 — \"홍길동\\n가짜 줄\" — 규칙 위반: 인증 뒤 예상치 못한 제어 메시지"}},
  };
  for (const auto& [r, line] : cases) EXPECT_EQ(session_end_line(r, peer, user), line);
}

TEST(RetryAfterTest, RoundsUpWithinU32) {
  const std::vector<std::pair<Duration, std::uint32_t>> cases = {
      {300ms, 1},
      {60s, 60},
      {59200ms, 60},
      {Duration::zero(), 1},
      {1ns, 1},
      {-5s, 1},
      {std::chrono::hours(24 * 365 * 200), 4294967295u},
  };
  for (const auto& [d, secs] : cases) EXPECT_EQ(retry_after_secs(d), secs) << d.count();
}

TEST(VerifyLoginTest, RecordsTheResultAndGivesThePermitBack) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    PasswordCheck check;
    bool ok;
  };
  const auto yes = [](const std::optional<std::string>&, std::string_view) { return true; };
  const std::vector<Case> cases = {
      {"match", "$argon2id$stored", yes, true},
      {"no match", "$argon2id$stored", [](const std::optional<std::string>&, std::string_view) { return false; },
       false},
      {"check threw", "$argon2id$stored",
       [](const std::optional<std::string>&, std::string_view) -> bool { throw std::bad_alloc(); }, false},
      // Without a stored hash nothing matches, whatever the check says.
      {"no stored hash", std::nullopt, yes, false},
  };
  for (const auto& c : cases) {
    auto shared = std::make_shared<SharedAccounts>(accounts::AccountStore{});
    shared->store.users["kim"] = "$argon2id$stored";
    (void)accounts::login_from_agent(shared->store, "kim", shared->store.clock->now());  // counts the attempt first
    rt::Semaphore permits(1);
    auto permit = permits.try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(verify_login_blocking(shared, "kim", "pw", c.stored, std::move(*permit), c.check), c.ok) << c.name;
    EXPECT_EQ(permits.available(), 1u) << c.name;
    // A success takes the counted failure back; anything else leaves it.
    EXPECT_EQ(shared->store.failures_known.empty(), c.ok) << c.name;
  }
}

TEST(MachineLabelTest, ComputerNameThenHostNameThenDefault) {
  struct Case {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"상담실-PC", "desk7", "상담실-PC"},
      {"", "desk7", "desk7"},
      {std::string("\xff\xfe"), "desk7", "desk7"},
      {std::nullopt, "desk7", "desk7"},
      {std::nullopt, std::nullopt, "pelloquarden"},
      {"", "", "pelloquarden"},
      {std::nullopt, std::string("\xc3"), "pelloquarden"},
  };
  for (const auto& c : cases) {
    std::string asked;
    const auto label = machine_label(
        [&](const char* name) {
          asked = name;
          return c.computer_name;
        },
        [&] { return c.host_name; });
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(asked, "COMPUTERNAME");
  }
}

TEST(PeerLabelTest, V4AndV6) {
  EXPECT_EQ(peer_label({asio::ip::make_address("127.0.0.1"), 40123}), "127.0.0.1:40123");
  EXPECT_EQ(peer_label({asio::ip::make_address("::1"), 8}), "[::1]:8");
  EXPECT_EQ(peer_label({asio::ip::make_address("2001:db8::1"), 443}), "[2001:db8::1]:443");
}

TEST(SessionLoopTest, FirstReadyEventWins) {
  struct Case {
    LoopReadiness ready;
    LoopEvent event;
  };
  const std::vector<Case> cases = {
      {{.pong_overdue = true, .shutdown = true, .disconnect_all = true, .tick_due = true}, LoopEvent::NoPong},
      // A Pong that has arrived is looked at before the deadline is.
      {{.pong_overdue = true, .frame_waiting = true}, LoopEvent::Incoming},
      {{.pong_overdue = true, .frame_waiting = true, .shutdown = true}, LoopEvent::Shutdown},
      {{.pong_overdue = true, .incoming_ended = true}, LoopEvent::NoPong},
      {{.shutdown = true, .disconnect_all = true, .tick_due = true}, LoopEvent::Shutdown},
      {{.frame_waiting = true, .disconnect_all = true, .tick_due = true}, LoopEvent::DisconnectAll},
      {{.frame_waiting = true, .tick_due = true}, LoopEvent::Tick},
      {{.frame_waiting = true}, LoopEvent::Incoming},
      {{.incoming_ended = true}, LoopEvent::Incoming},
      {{}, LoopEvent::Wait},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(next_loop_event(cases[i].ready), cases[i].event) << i;
}

TEST(PingStateTest, DeadlineRunsFromTheOldestUnansweredPing) {
  const base::MonoTime t0{};
  PingState ping(t0, 15s, 30s);
  EXPECT_FALSE(ping.tick_due(t0 + 14s));
  ASSERT_TRUE(ping.tick_due(t0 + 15s));
  EXPECT_EQ(ping.take_tick(t0 + 15s), 1u);
  EXPECT_EQ(ping.pong_deadline(), t0 + 45s);
  EXPECT_EQ(ping.take_tick(t0 + 30s), 2u);
  EXPECT_EQ(ping.pong_deadline(), t0 + 45s);  // Ping 2 does not move it
  EXPECT_EQ(ping.next_wake(), t0 + 45s);
  // At 45 s the deadline and the third tick come due together; the loop's order puts NoPong first.
  EXPECT_TRUE(ping.pong_overdue(t0 + 45s));
  EXPECT_TRUE(ping.tick_due(t0 + 45s));
  ping.pong();
  EXPECT_FALSE(ping.pong_overdue(t0 + 45s));
  EXPECT_EQ(ping.take_tick(t0 + 45s), 3u);
  EXPECT_EQ(ping.pong_deadline(), t0 + 75s);
}

TEST(PingStateTest, MissedTicksComeOneAfterAnother) {
  const base::MonoTime t0{};
  PingState ping(t0, 15s, 30s);
  const auto late = t0 + 50s;  // the loop was busy through three intervals
  std::vector<std::uint64_t> pings;
  while (ping.tick_due(late)) pings.push_back(ping.take_tick(late));
  EXPECT_EQ(pings, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(ping.ping_seq(), 3u);
  EXPECT_EQ(ping.next_wake(), t0 + 60s);
  EXPECT_EQ(ping.pong_deadline(), late + 30s);
}

TEST(OutgoingQueuesTest, PriorityFramesGoFirst) {
  auto priority = OutgoingQueue::make(PRIORITY_QUEUE);
  auto normal = OutgoingQueue::make(NORMAL_QUEUE);
  (void)normal.sender.try_push(OutgoingFrame{proto::Channel::Video, {1}});
  (void)normal.sender.try_push(OutgoingFrame{proto::Channel::Video, {2}});
  (void)priority.sender.try_push(OutgoingFrame{proto::Channel::Control, {9}});
  std::vector<std::uint8_t> order;
  auto take = [&] { return take_outgoing(priority.receiver, normal.receiver); };
  order.push_back(take()->payload[0]);
  (void)priority.sender.try_push(OutgoingFrame{proto::Channel::Control, {8}});
  while (auto f = take()) order.push_back(f->payload[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{9, 8, 1, 2}));
}

TEST(ConnectionOptionsTest, ReceiveBufferOnlyWhereTheSystemAllowsItWhole) {
  const std::vector<std::pair<std::optional<long long>, std::optional<int>>> cases = {
      {std::nullopt, std::nullopt},
      {212992, std::nullopt},
      {detail::RECEIVE_BUFFER_BYTES - 1, std::nullopt},
      {detail::RECEIVE_BUFFER_BYTES, detail::RECEIVE_BUFFER_BYTES},
      {33554432, detail::RECEIVE_BUFFER_BYTES},
  };
  for (const auto& [rmem_max, expected] : cases) {
    EXPECT_EQ(detail::receive_buffer_for(rmem_max), expected) << rmem_max.value_or(-1);
  }
}

TEST(ConnectionOptionsTest, AnAcceptedConnectionTakesThem) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  auto accepted = listener.accept();
  detail::set_connection_options(accepted);

  const int fd = accepted.native_handle();
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0);
  long long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  if (rmem_max < detail::RECEIVE_BUFFER_BYTES) GTEST_SKIP() << "net.core.rmem_max is " << rmem_max;
  len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len), 0);
  EXPECT_GE(value, detail::RECEIVE_BUFFER_BYTES);
}

}  // namespace
}  // namespace agent
