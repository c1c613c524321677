// Authenticated sessions over loopback: Ping/Pong both ways, NoPong, routing per channel, refused
// payloads and frame limits, priority of Pong over queued video, disconnect-all and the shutdown grace;
// and the password checks: four at once, and a check that outlives its connection.

#include <gtest/gtest.h>

#include <asio/read.hpp>

#include "agent_harness.hpp"
#include "runtime/race.hpp"

namespace agent::testing {
namespace {

using asio::awaitable;
using base::log::Level;
namespace control = proto::control;

AgentOptions with_pings(Duration interval, Duration pong_timeout) {
  auto options = fast_options();
  options.ping_interval = interval;
  options.pong_timeout = pong_timeout;
  return options;
}

TEST(AgentSessionTest, PingsAreAnsweredAndSentInOrder) {
  AgentHarness agent(with_pings(30ms, 10s));
  agent.start();
  const auto seen = agent.run([&]() -> awaitable<std::vector<proto::ControlMsg>> {
    std::vector<proto::ControlMsg> got;
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return got;
    co_await client->send(ping_msg(7));
    bool ponged = false;
    int agent_pings = 0;
    while (!ponged || agent_pings < 3) {
      auto msg = co_await client->read_control();
      if (!msg) break;
      got.push_back(*msg);
      if (auto* p = std::get_if<control::Ping>(&*msg)) {
        ++agent_pings;
        co_await client->send(pong_msg(p->value));
      }
      if (std::holds_alternative<control::Pong>(*msg)) ponged = true;
    }
    co_return got;
  });
  std::vector<std::uint64_t> ping_values;
  int pongs = 0;
  for (const auto& msg : seen) {
    if (auto* p = std::get_if<control::Ping>(&msg)) ping_values.push_back(p->value);
    if (auto* p = std::get_if<control::Pong>(&msg)) {
      EXPECT_EQ(p->value, 7u);
      ++pongs;
    }
  }
  EXPECT_EQ(pongs, 1);
  ASSERT_GE(ping_values.size(), 3u);
  for (std::size_t i = 0; i < ping_values.size(); ++i) EXPECT_EQ(ping_values[i], i + 1);
}

TEST(AgentSessionTest, ViewerThatStopsAnsweringIsDroppedWithNoPong) {
  AgentHarness agent(with_pings(20ms, 100ms));
  agent.start();
  std::string peer;
  const auto pings = agent.run([&]() -> awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> values;
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return values;
    peer = peer_of(*client);
    const auto frames = co_await client->read_to_end();
    for (const auto& frame : frames) {
      if (auto msg = control_of(frame)) {
        if (auto* p = std::get_if<control::Ping>(&*msg)) values.push_back(p->value);
      }
    }
    co_return values;
  });
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings.front(), 1u);
  const auto line = agent.wait_for_log(peer + ": 연결을 닫음 — \"viewer-1\" — 응답 없음(Ping 에 Pong 이 없음)");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Warn);
}

TEST(AgentSessionTest, AnsweredPingsKeepTheSessionAlive) {
  AgentHarness agent(with_pings(10ms, 40ms));
  agent.start();
  const auto reply = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return std::nullopt;
    // Many pong timeouts long, answering every Ping with a value of our own.
    for (int answered = 0; answered < 30;) {
      auto msg = co_await client->read_control();
      if (!msg) co_return std::nullopt;
      if (std::holds_alternative<control::Ping>(*msg)) {
        co_await client->send(pong_msg(999));
        ++answered;
      }
    }
    co_await client->send(ping_msg(42));
    for (;;) {
      auto msg = co_await client->read_control();
      if (!msg || std::holds_alternative<control::Pong>(*msg)) co_return msg;
    }
  });
  EXPECT_EQ(reply, proto::ControlMsg(control::Pong{42}));
  EXPECT_TRUE(agent.lines_with("응답 없음").empty());
}

// One message for each service; the command and file ones have no service yet.
std::vector<std::pair<proto::Channel, proto::Bytes>> routed_frames() {
  return {
      {proto::Channel::Video, proto::encode_video_msg(proto::video::StartView{})},
      {proto::Channel::Input, proto::encode_input_msg(proto::input::MouseMove{10, 20})},
      {proto::Channel::Clipboard, proto::encode_clipboard_msg(proto::clipboard::Text{"안녕"})},
      {proto::Channel::Command, proto::encode_command_msg(proto::command::Run{1, "Get-Date"})},
      {proto::Channel::Command, proto::encode_command_msg(proto::command::Output{1, proto::OutputStream::Stdout, "x"})},
      {proto::Channel::File, proto::encode_file_msg(proto::file::List{2, "C:\\"})},
      {proto::Channel::File, proto::encode_file_msg(proto::file::UploadDone{2})},
  };
}

TEST(AgentSessionTest, EachChannelReachesItsService) {
  AgentHarness agent;
  agent.start();
  const auto next = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return std::nullopt;
    const auto frames = routed_frames();
    for (const auto& [channel, payload] : frames) co_await client->send_frame(channel, payload);
    co_await client->send(ping_msg(5));
    // Nothing was answered for the command or the listing: the Pong is the next frame.
    co_return co_await client->read_control();
  });
  EXPECT_EQ(next, proto::ControlMsg(control::Pong{5}));
  {
    auto& screen = agent.screen();
    std::lock_guard lock(screen.mutex);
    EXPECT_EQ(screen.joined, std::vector<std::string>{"viewer-1"});
    EXPECT_EQ(screen.controls, std::vector<proto::VideoMsg>{proto::video::StartView{}});
    EXPECT_EQ(screen.inputs, (std::vector<proto::InputMsg>{proto::input::MouseMove{10, 20}}));
    EXPECT_EQ(screen.clipboards, std::vector<std::string>{"안녕"});
  }
  EXPECT_TRUE(agent.wait_for_log("Command 채널 메시지를 처리할 곳이 없어 버림 — \"viewer-1\""));
  EXPECT_TRUE(agent.wait_for_log("File 채널 메시지를 처리할 곳이 없어 버림 — \"viewer-1\""));
  EXPECT_TRUE(eventually([&] { return agent.screen().released_count() == 1; }));
}

struct SessionCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string reason;
};

std::vector<SessionCase> session_cases() {
  auto cancel_trailing = proto::encode_command_msg(proto::command::Cancel{1});
  cancel_trailing.push_back(0);
  const std::vector<std::uint8_t> bad{0x7f};
  return {
      {"hello again", frame_bytes(proto::Channel::Control, proto::encode_control_msg(control::Hello{4, "v"})),
       "규칙 위반: 인증 뒤 예상치 못한 제어 메시지"},
      {"auth again", frame_bytes(proto::Channel::Control, proto::encode_control_msg(control::Auth{"a", "b"})),
       "규칙 위반: 인증 뒤 예상치 못한 제어 메시지"},
      {"control", frame_bytes(proto::Channel::Control, bad), "규칙 위반: 인증 뒤 예상치 못한 제어 메시지"},
      {"command trailing byte", frame_bytes(proto::Channel::Command, cancel_trailing),
       "규칙 위반: 해석할 수 없는 명령 메시지"},
      {"video", frame_bytes(proto::Channel::Video, bad), "규칙 위반: 해석할 수 없는 화면 메시지"},
      {"input", frame_bytes(proto::Channel::Input, bad), "규칙 위반: 해석할 수 없는 입력 메시지"},
      {"file", frame_bytes(proto::Channel::File, bad), "규칙 위반: 해석할 수 없는 파일 메시지"},
      {"clipboard", frame_bytes(proto::Channel::Clipboard, bad), "규칙 위반: 해석할 수 없는 클립보드 메시지"},
      {"over the limit", frame_header(0x1000002, 2), "프레임 오류: frame too large: 16777218"},
      {"channel 7", frame_header(1, 7), "프레임 오류: unknown channel: 7"},
  };
}

TEST(AgentSessionTest, RefusedPayloadsAndFramesEndTheSession) {
  AgentHarness agent;
  agent.start();
  for (const auto& c : session_cases()) {
    std::string peer;
    std::error_code end;
    const bool ended = agent.run([&]() -> awaitable<bool> {
      auto client = co_await logged_in_client(agent.endpoint());
      if (!client) co_return false;
      peer = peer_of(*client);
      co_await client->send_raw(c.bytes);
      co_await client->read_to_end();
      end = client->ended_with();
      co_return true;
    });
    ASSERT_TRUE(ended) << c.name;
    EXPECT_NE(end, asio::error::eof) << c.name;  // a session ends without a close_notify
    const auto line = agent.wait_for_log(peer + ": 연결을 닫음 — \"viewer-1\" — " + c.reason);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->level, Level::Warn);
  }
}

TEST(AgentSessionTest, LargestPayloadIsRead) {
  AgentHarness agent;
  agent.start();
  // Variant byte, four varint bytes of the length, the text: exactly MAX_FRAME.
  const std::string text(proto::MAX_FRAME - 5, 'a');
  const auto payload = proto::encode_clipboard_msg(proto::clipboard::Text{text});
  ASSERT_EQ(payload.size(), proto::MAX_FRAME);
  const auto reply = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return std::nullopt;
    co_await client->send_frame(proto::Channel::Clipboard, payload);
    co_await client->send(ping_msg(1));
    co_return co_await client->read_control();
  });
  EXPECT_EQ(reply, proto::ControlMsg(control::Pong{1}));
  std::lock_guard lock(agent.screen().mutex);
  ASSERT_EQ(agent.screen().clipboards.size(), 1u);
  EXPECT_EQ(agent.screen().clipboards[0].size(), text.size());
}

TEST(AgentSessionTest, PongOvertakesQueuedVideo) {
  AgentHarness agent;
  constexpr int kFrames = 256;
  agent.screen().on_join = [](FrameSender& frames) {
    const auto payload = proto::encode_video_msg(proto::video::VideoFrame{1, false, proto::Bytes(128 * 1024, 7)});
    for (int i = 0; i < kFrames; ++i) {
      (void)frames.try_push(OutgoingFrame{static_cast<std::uint8_t>(proto::Channel::Video), payload});
    }
  };
  agent.start();
  struct Seen {
    int video_before_pong = -1;
    int video_total = 0;
  };
  const auto seen = agent.run([&]() -> awaitable<Seen> {
    Seen s;
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return s;
    co_await client->send(ping_msg(7));
    co_await rt::sleep(100ms);  // lets the writer fill the socket buffers and the Pong wait behind them
    while (s.video_total < kFrames || s.video_before_pong < 0) {
      auto frame = co_await client->read();
      if (!frame) break;
      if (frame->channel == proto::Channel::Video) ++s.video_total;
      if (control_of(*frame) == proto::ControlMsg(control::Pong{7})) s.video_before_pong = s.video_total;
    }
    co_return s;
  });
  EXPECT_EQ(seen.video_total, kFrames);
  EXPECT_GE(seen.video_before_pong, 0);
  EXPECT_LT(seen.video_before_pong, kFrames);
}

TEST(AgentSessionTest, DisconnectAllEndsTheSession) {
  AgentHarness agent;
  agent.start();
  std::unique_ptr<TestClient> client;
  agent.run([&]() -> awaitable<void> {
    auto connected = co_await TestClient::connect(agent.endpoint());
    if (!connected) co_return;
    const auto reply = co_await connected->login();
    if (is<control::AuthOk>(reply)) client = std::make_unique<TestClient>(std::move(*connected));
  });
  ASSERT_TRUE(client);
  const auto peer = peer_of(*client);
  auto& screen = agent.screen();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(screen.mutex);
    return !screen.tokens.empty();
  }));
  {
    std::lock_guard lock(screen.mutex);
    screen.tokens.back().cancel();
  }
  agent.run([&]() -> awaitable<void> { co_await client->read_to_end(); });
  const auto line = agent.wait_for_log(peer + ": 서버 화면의 [모두 끊기]로 연결을 닫음 — \"viewer-1\"");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Info);
}

// A command service whose start never returns, as one stuck behind a full queue.
class StuckCommands final : public CommandChannel {
 public:
  explicit StuckCommands(std::shared_ptr<std::atomic<bool>> entered) : entered_(std::move(entered)) {}
  asio::awaitable<void> start_command(std::uint32_t, std::string, bool) override {
    entered_->store(true);
    co_await rt::CancellationToken().async_wait();
  }
  void cancel(std::uint32_t) override {}

 private:
  std::shared_ptr<std::atomic<bool>> entered_;
};

TEST(AgentSessionTest, ShutdownEndsEveryConnectionWithinTheGrace) {
  AgentHarness agent;
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  agent.shared().channels.commands = [stuck](const SessionContext&) -> std::unique_ptr<CommandChannel> {
    return std::make_unique<StuckCommands>(stuck);
  };
  agent.start();
  auto ex = agent.client_strand();
  // An idle session, a stuck session, a peer after TLS and a peer before it.
  std::vector<std::string> peers;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    agent.run([&]() -> awaitable<void> {
      auto client = co_await TestClient::connect(agent.endpoint());
      if (!client) co_return;
      if (i < 2) {
        const auto reply = co_await client->login();
        EXPECT_TRUE(is<control::AuthOk>(reply));
      }
      if (i == 1) {
        const auto run = proto::encode_command_msg(proto::command::Run{1, "x"});
        co_await client->send_frame(proto::Channel::Command, run);
      }
      peers.push_back(peer_of(*client));
      clients.push_back(std::make_unique<TestClient>(std::move(*client)));
    });
  }
  asio::ip::tcp::socket raw(ex);
  raw.connect(agent.endpoint());
  peers.push_back(peer_label(raw.local_endpoint()));
  ASSERT_EQ(peers.size(), 4u);
  ASSERT_TRUE(eventually([&] { return stuck->load(); }));
  ASSERT_TRUE(agent.wait_for_log(peers[3] + ": 접속"));

  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.wait_for_log(peers[0] + ": 에이전트 종료로 연결을 닫음 — \"viewer-1\""));
  const auto abandoned = agent.wait_for_log(peers[1] + ": 종료 정리가 300ms 안에 끝나지 않아 연결을 버림");
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->level, Level::Warn);
  for (const auto& peer : {peers[1], peers[2], peers[3]}) {
    const auto line = agent.wait_for_log(peer + ": 에이전트 종료로 연결을 닫음");
    ASSERT_TRUE(line) << peer;
    EXPECT_EQ(line->level, Level::Info);
  }
  // Both viewers left the screen, the abandoned one too.
  EXPECT_TRUE(eventually([&] { return agent.screen().released_count() == 2; }));
}

TEST(AgentSessionTest, AtMostFourPasswordChecksAtOnce) {
  AgentHarness agent;
  auto gate = std::make_shared<GatedCheck>();
  agent.shared().check_password = [gate](const std::optional<std::string>& stored, std::string_view password) {
    return gate->check(stored, password);
  };
  gate->hold();
  agent.start();
  std::atomic<int> ok{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 5; ++i) {
    viewers.emplace_back([&] {
      const auto reply = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
        auto client = co_await TestClient::connect(agent.endpoint());
        if (!client) co_return std::nullopt;
        co_return co_await client->login();
      });
      if (is<control::AuthOk>(reply)) ++ok;
    });
  }
  ASSERT_TRUE(eventually([&] { return gate->inside() == 4; }));
  std::this_thread::sleep_for(50ms);  // room for a fifth check to start, if anything let it
  EXPECT_EQ(gate->inside(), 4);
  EXPECT_EQ(agent.shared().verify_permits.available(), 0u);
  gate->open();
  for (auto& t : viewers) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(gate->most_inside(), 4);
  EXPECT_EQ(agent.shared().verify_permits.available(), MAX_CONCURRENT_VERIFIES);
}

TEST(AgentSessionTest, CheckOutlivingItsConnectionStillRecordsTheResult) {
  auto options = fast_options();
  options.auth_timeout = 300ms;
  AgentHarness agent(options);
  auto gate = std::make_shared<GatedCheck>();
  agent.shared().check_password = [gate](const std::optional<std::string>& stored, std::string_view password) {
    return gate->check(stored, password);
  };
  agent.start();
  std::string peer;
  agent.run([&]() -> awaitable<void> {
    auto client = co_await TestClient::connect(agent.endpoint());
    if (!client) co_return;
    peer = peer_of(*client);
    const auto refused = co_await client->login(kUser, "wrong-password");
    EXPECT_TRUE(is<control::AuthFailed>(refused));
    gate->hold();
    co_await client->send(auth_msg(kUser, kPassword));
    const auto frames = co_await client->read_to_end();
    EXPECT_TRUE(frames.empty());
  });
  ASSERT_TRUE(agent.wait_for_log(peer + ": 인증 전 연결 끝 — 인증 시간 초과"));
  {
    std::lock_guard lock(agent.shared().accounts->mutex);
    EXPECT_EQ(agent.shared().accounts->store.failures_known.size(), 1u);  // both attempts pre-counted
  }
  gate->open();
  ASSERT_TRUE(eventually([&] { return gate->done() == 2; }));
  ASSERT_TRUE(eventually([&] { return agent.shared().verify_permits.available() == MAX_CONCURRENT_VERIFIES; }));
  std::lock_guard lock(agent.shared().accounts->mutex);
  EXPECT_TRUE(agent.shared().accounts->store.failures_known.empty());  // the success cleared the name
}

}  // namespace
}  // namespace agent::testing
