#pragma once

// An agent server on a loopback port with short timings, an accounts file with one account, a login
// limiter on a clock that moves only when the test moves it, a screen session that records what reaches
// it, and a small viewer-side client built from the frame layer and the TLS stream, for crafting good and
// bad traffic.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server.hpp"
#include "base/log.hpp"
#include "proto/agent_msg.hpp"
#include "proto/frame.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/runtime.hpp"
#include "server/connections.hpp"
#include "server/handshake.hpp"
#include "server/session.hpp"
#include "testing/fake_clock.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "tlsid/tls_stream.hpp"

namespace agent::testing {

using namespace std::chrono_literals;

// Completion as (error_code, values...) instead of an exception.
inline constexpr std::string_view TEST_USER = "viewer-1";
inline constexpr std::string_view TEST_PASSWORD = "correct-horse-battery";
inline constexpr std::string_view AGENT_NAME = "상담실-PC";

// What the recording screen session saw, shared with the test.
struct ScreenRecord {
  std::mutex mutex;
  std::vector<std::string> joined;
  std::vector<proto::VideoMsg> controls;
  std::vector<proto::InputMsg> inputs;
  std::vector<std::string> clipboards;
  int released = 0;
  std::vector<rt::CancellationToken> tokens;  // one per joined viewer
  std::optional<FrameSender> frames;          // the last viewer's normal queue
  std::function<void(FrameSender&)> on_join;  // runs inside join

  int released_count() {
    std::lock_guard lock(mutex);
    return released;
  }
};

std::shared_ptr<ScreenSessionHandle> recording_screen(std::shared_ptr<ScreenRecord> record);

// A password check that can be held at its start, for the tests of concurrent and outliving checks.
class GatedCheck {
 public:
  // Matches TEST_PASSWORD only, as a real check would for a stored hash.
  bool check(const std::optional<std::string>& stored, std::string_view password);
  void hold();
  void open();
  int inside() const { return inside_.load(); }
  int most_inside() const { return most_inside_.load(); }
  int done() const { return done_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
  std::atomic<int> done_{0};
};

AgentOptions fast_options();

class AgentHarness {
 public:
  explicit AgentHarness(AgentOptions options = fast_options());
  ~AgentHarness();

  // Starts the accept loop; before that the shared state may be adjusted.
  void start();
  // The same on another listener, e.g. one that cannot accept.
  void start_on(asio::ip::tcp::acceptor listener);
  // Cancels the shutdown token; true when the accept loop has ended within `bound`.
  bool stop(std::chrono::milliseconds bound = 10s);
  bool loop_ended() const { return loop_done_->load(); }

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Of the agent's certificate, as the host hands it to viewers.
  const std::string& fingerprint() const { return fingerprint_; }
  // A fresh strand on the agent's runtime, for client work that runs beside the test thread.
  asio::any_io_executor client_strand() { return asio::make_strand(runtime_.executor()); }

  // Runs one client coroutine to its end on the test thread, on a context of its own apart from the
  // agent's runtime, and returns its result. Clients kept between runs stay on that context. The guard
  // against a hang allows for a login and megabytes of TLS under the thread sanitizer on a loaded machine.
  template <class F>
  auto run(F body) {
    return vtest::run(client_io_, body(), 60s);
  }

  // Waits for a log line holding `needle` and returns it.
  std::optional<base::log::ScopedCapture::Line> wait_for_log(std::string_view needle,
                                                             std::chrono::milliseconds bound = 10s) const;
  std::vector<base::log::ScopedCapture::Line> lines_with(std::string_view needle) const;

  ServerShared& shared() { return *shared_; }
  // The login limiter's clock.
  vtest::FakeClock& clock() { return clock_; }
  ScreenRecord& screen() { return *screen_record_; }
  rt::Runtime& runtime() { return runtime_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  base::log::ScopedCapture capture_;
  vtest::TempDir dir_{"agent-test"};
  vtest::FakeClock clock_;  // outlives the store that reads it
  asio::io_context client_io_;
  rt::Runtime runtime_;
  std::shared_ptr<ScreenRecord> screen_record_;
  std::shared_ptr<ServerShared> shared_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  asio::ip::tcp::endpoint endpoint_;
  std::string fingerprint_;
  rt::CancellationToken shutdown_;
  std::shared_ptr<std::atomic<bool>> loop_done_;
  bool started_ = false;
};

// The viewer side of one connection.
class TestClient {
 public:
  static asio::awaitable<base::Result<TestClient>> connect(asio::ip::tcp::endpoint endpoint);

  asio::awaitable<bool> send(const proto::ControlMsg& msg);
  asio::awaitable<bool> send_frame(proto::Channel channel, std::span<const std::uint8_t> payload);
  asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes);
  // The next frame; an error at the end of the connection.
  asio::awaitable<std::expected<proto::Frame, proto::FrameError>> read();
  // The next Control message; nullopt at the end or for anything else.
  asio::awaitable<std::optional<proto::ControlMsg>> read_control();
  // Every frame until the agent ends the connection; ended_with() then tells how it ended.
  asio::awaitable<std::vector<proto::Frame>> read_to_end();
  // asio::error::eof after a close_notify; asio::ssl::error::stream_truncated when the agent dropped the
  // connection without one.
  std::error_code ended_with() const { return ended_with_; }
  // Hello and Welcome, then Auth; the agent's answer to the Auth.
  asio::awaitable<std::optional<proto::ControlMsg>> login(std::string_view user = TEST_USER,
                                                          std::string_view password = TEST_PASSWORD);

  tlsid::TlsStream& stream() { return *stream_; }

 private:
  explicit TestClient(tlsid::TlsStream stream) : stream_(std::make_unique<tlsid::TlsStream>(std::move(stream))) {}
  std::unique_ptr<tlsid::TlsStream> stream_;
  std::error_code ended_with_;
};

// Connects and logs in; the agent's answer to the Auth, nullopt when the connection failed.
asio::awaitable<std::optional<proto::ControlMsg>> login_reply(asio::ip::tcp::endpoint endpoint,
                                                              std::string user = std::string(TEST_USER),
                                                              std::string password = std::string(TEST_PASSWORD));

// A client that has logged in with the account; nullopt when it could not.
asio::awaitable<std::optional<TestClient>> logged_in_client(asio::ip::tcp::endpoint endpoint);

// A plain TCP peer that sends nothing and waits for the agent to close; yields its peer label.
asio::awaitable<std::string> plain_peer_until_closed(asio::ip::tcp::endpoint endpoint);

// The peer label the agent gives this client.
std::string peer_of(TestClient& client);
std::optional<proto::ControlMsg> control_of(const proto::Frame& frame);

// A frame header announcing `length` (payload + 1) on `channel`, without the payload.
std::vector<std::uint8_t> frame_header(std::uint32_t length, std::uint8_t channel);
std::vector<std::uint8_t> frame_bytes(proto::Channel channel, std::span<const std::uint8_t> payload);

// Messages for the client to send, built by these calls rather than as braced temporaries inside a
// coroutine (the g++ 12 rule in CONTRIBUTING.md).
proto::ControlMsg hello_msg(std::uint16_t version = PROTOCOL_VERSION);
proto::ControlMsg auth_msg(std::string_view user, std::string_view password);
proto::ControlMsg ping_msg(std::uint64_t value);
proto::ControlMsg pong_msg(std::uint64_t value);

template <class Msg>
bool is(const std::optional<proto::ControlMsg>& msg) {
  return msg && std::holds_alternative<Msg>(*msg);
}

}  // namespace agent::testing
