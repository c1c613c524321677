// Authenticated sessions over loopback: Ping/Pong both ways, NoPong, routing per channel, refused
// payloads and frame limits, priority of Pong over queued video, disconnect-all and the shutdown grace;
// and the password checks: four at once, and a check that outlives its connection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <mutex>

#include "agent_harness.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/strand_check.hpp"
#include "testing/eventually.hpp"
#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"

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
  // A timeout that holds on a loaded machine under the sanitizers; 40 answers outlast it four times over.
  AgentHarness agent(with_pings(20ms, 200ms));
  agent.start();
  const auto reply = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return std::nullopt;
    // Many pong timeouts long, answering every Ping with a value of our own.
    for (int answered = 0; answered < 40;) {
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
  agent.shared().channels = unserved_channels();  // services that only log what reaches them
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
  EXPECT_TRUE(vtest::eventually([&] { return agent.screen().released_count() == 1; }));
}

// The calls the session makes on its command and file services, as text.
struct ServiceCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingCommands final : public CommandChannel {
 public:
  explicit RecordingCommands(std::shared_ptr<ServiceCalls> calls) : calls_(std::move(calls)) {}
  asio::awaitable<void> start_command(std::uint32_t id, std::string script, bool as_console_user) override {
    calls_->add(fmt::format("start {} {} {}", id, script, as_console_user ? "as user" : "as service"));
    co_return;
  }
  void cancel(std::uint32_t id) override { calls_->add(fmt::format("cancel command {}", id)); }

 private:
  std::shared_ptr<ServiceCalls> calls_;
};

class RecordingFiles final : public FileChannel {
 public:
  explicit RecordingFiles(std::shared_ptr<ServiceCalls> calls) : calls_(std::move(calls)) {}
  asio::awaitable<void> list(proto::file::List msg) override { return add("list", msg.id); }
  asio::awaitable<void> start_upload(proto::file::UploadStart msg) override { return add("upload", msg.id); }
  asio::awaitable<void> upload_end(proto::file::UploadEnd msg) override { return add("upload end", msg.id); }
  asio::awaitable<void> start_download(proto::file::Download msg) override { return add("download", msg.id); }
  asio::awaitable<void> cancel(proto::file::Cancel msg) override { return add("cancel file", msg.id); }
  asio::awaitable<void> chunk(proto::file::Chunk msg) override { return add("chunk", msg.id); }
  asio::awaitable<void> ack(proto::file::Ack msg) override { return add("ack", msg.id); }
  asio::awaitable<void> shutdown() override { return add("shutdown", 0); }

 private:
  asio::awaitable<void> add(std::string_view call, std::uint32_t id) {
    calls_->add(fmt::format("{} {}", call, id));
    co_return;
  }
  std::shared_ptr<ServiceCalls> calls_;
};

TEST(AgentSessionTest, EachCommandAndFileMessageReachesItsCall) {
  AgentHarness agent;
  auto calls = std::make_shared<ServiceCalls>();
  agent.shared().channels = ChannelHandlers{
      [calls](const SessionContext&) -> std::unique_ptr<CommandChannel> {
        return std::make_unique<RecordingCommands>(calls);
      },
      [calls](const SessionContext&) -> std::unique_ptr<FileChannel> {
        return std::make_unique<RecordingFiles>(calls);
      },
  };
  agent.start();
  namespace command = proto::command;
  namespace file = proto::file;
  // The replies a viewer has no business sending are ignored: ids 4 to 6 and 14 to 19 reach nothing.
  const std::vector<proto::CommandMsg> commands = {
      command::Run{1, "Get-Date"}, command::RunAsUser{2, "whoami"},
      command::Cancel{3},          command::Output{4, proto::OutputStream::Stdout, "x"},
      command::Exit{5, 0},         command::Error{6, "e"},
  };
  const std::vector<proto::FileMsg> files = {
      file::List{7, "C:\\"},
      file::UploadStart{8, "a", 1, false},
      file::UploadEnd{9, {}},
      file::Download{10, "b"},
      file::Cancel{11},
      file::Chunk{12, {1}},
      file::Ack{13, 1},
      file::Listing{14, {}, false},
      file::UploadReady{15},
      file::DownloadBegin{16, 1},
      file::DownloadEnd{17, {}},
      file::UploadDone{18},
      file::Error{19, proto::FileErrorCode::Io, "e"},
  };
  std::vector<std::string> while_open;
  const auto reply = agent.run([&]() -> awaitable<std::optional<proto::ControlMsg>> {
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return std::nullopt;
    for (const auto& msg : commands) {
      const auto payload = proto::encode_command_msg(msg);
      co_await client->send_frame(proto::Channel::Command, payload);
    }
    for (const auto& msg : files) {
      const auto payload = proto::encode_file_msg(msg);
      co_await client->send_frame(proto::Channel::File, payload);
    }
    co_await client->send(ping_msg(5));
    auto pong = co_await client->read_control();  // the loop routes in order: every message is through
    while_open = calls->taken();
    co_return pong;
  });
  EXPECT_EQ(reply, proto::ControlMsg(control::Pong{5}));
  const std::vector<std::string> routed = {
      "start 1 Get-Date as service",
      "start 2 whoami as user",
      "cancel command 3",
      "list 7",
      "upload 8",
      "upload end 9",
      "download 10",
      "cancel file 11",
      "chunk 12",
      "ack 13",
  };
  EXPECT_EQ(while_open, routed);
  // The session's end shuts the file service down.
  ASSERT_TRUE(agent.wait_for_log(": 연결 끊김 — \"viewer-1\""));
  auto all = routed;
  all.push_back("shutdown 0");
  EXPECT_EQ(calls->taken(), all);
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

// Each channel refuses with its own text, which only the agent's log shows: the viewer gets no answer, and
// its connection is dropped without a close_notify.
TEST(AgentSessionTest, RefusedPayloadsAndFramesEndTheSession) {
  AgentHarness agent;
  agent.start();
  for (const auto& c : session_cases()) {
    std::string peer;
    std::error_code end;
    std::optional<std::size_t> answers;
    agent.run([&]() -> awaitable<void> {
      auto client = co_await logged_in_client(agent.endpoint());
      if (!client) co_return;
      peer = peer_of(*client);
      co_await client->send_raw(c.bytes);
      const auto frames = co_await client->read_to_end();
      answers = frames.size();
      end = client->ended_with();
    });
    ASSERT_TRUE(answers) << c.name;
    EXPECT_EQ(*answers, 0u) << c.name;
    EXPECT_NE(end, asio::error::eof) << c.name;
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
  constexpr int FRAMES = 256;
  agent.screen().on_join = [](FrameSender& frames) {
    const auto payload = proto::encode_video_msg(proto::video::VideoFrame{1, false, proto::Bytes(128 * 1024, 7)});
    for (int i = 0; i < FRAMES; ++i) {
      (void)frames.try_push(OutgoingFrame{proto::Channel::Video, payload});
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
    while (s.video_total < FRAMES || s.video_before_pong < 0) {
      auto frame = co_await client->read();
      if (!frame) break;
      if (frame->channel == proto::Channel::Video) ++s.video_total;
      if (control_of(*frame) == proto::ControlMsg(control::Pong{7})) s.video_before_pong = s.video_total;
    }
    co_return s;
  });
  EXPECT_EQ(seen.video_total, FRAMES);
  EXPECT_GE(seen.video_before_pong, 0);
  EXPECT_LT(seen.video_before_pong, FRAMES);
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
  ASSERT_TRUE(vtest::eventually([&] {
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
  ASSERT_TRUE(vtest::eventually([&] { return stuck->load(); }));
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
  EXPECT_TRUE(vtest::eventually([&] { return agent.screen().released_count() == 2; }));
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
      asio::io_context io;  // each viewer on a thread and a context of its own
      const auto reply = vtest::run(io, login_reply(agent.endpoint()));
      if (is<control::AuthOk>(reply)) ++ok;
    });
  }
  ASSERT_TRUE(vtest::eventually([&] { return gate->inside() == 4; }));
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
    const auto refused = co_await client->login(TEST_USER, "wrong-password");
    EXPECT_TRUE(is<control::AuthFailed>(refused));
    gate->hold();
    co_await client->send(auth_msg(TEST_USER, TEST_PASSWORD));
    const auto frames = co_await client->read_to_end();
    EXPECT_TRUE(frames.empty());
  });
  ASSERT_TRUE(agent.wait_for_log(peer + ": 인증 전 연결 끝 — 인증 시간 초과"));
  {
    std::lock_guard lock(agent.shared().accounts->mutex);
    EXPECT_EQ(agent.shared().accounts->store.failures_known.size(), 1u);  // both attempts pre-counted
  }
  gate->open();
  ASSERT_TRUE(vtest::eventually([&] { return gate->done() == 2; }));
  ASSERT_TRUE(vtest::eventually([&] { return agent.shared().verify_permits.available() == MAX_CONCURRENT_VERIFIES; }));
  std::lock_guard lock(agent.shared().accounts->mutex);
  EXPECT_TRUE(agent.shared().accounts->store.failures_known.empty());  // the success cleared the name
}

#ifdef RT_STRAND_CHECKS
// Builds with strand checks end the process when a session runs off its stream's strand.
TEST(AgentSessionDeathTest, SessionOffItsStreamsStrandEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto identity = tlsid::generate_identity("agent");
  ASSERT_TRUE(identity);
  auto tls = tlsid::server_config(*identity);
  ASSERT_TRUE(tls);
  const auto serve_off_strand = [&] {
    asio::io_context io;
    const auto stream_strand = asio::make_strand(io);
    const auto other_strand = asio::make_strand(io);
    tlsid::TlsStream stream(asio::ip::tcp::socket(stream_strand), *tls);
    SessionSettings settings{10s, 20s, no_screen_session(), unserved_channels()};
    rt::spawn(other_strand, run_session(std::move(stream), std::move(settings), "kim", rt::CancellationToken()));
    io.run_for(5s);
  };
  EXPECT_DEATH(serve_off_strand(), "session.cpp:[0-9]+: used off its strand");
}
#endif

}  // namespace
}  // namespace agent::testing
