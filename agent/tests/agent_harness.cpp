#include "agent_harness.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <filesystem>

#include "accounts/store.hpp"
#include "runtime/spawn.hpp"
#include "testing/eventually.hpp"
#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"

namespace agent::testing {

namespace {

class RecordingViewer final : public ScreenViewer {
 public:
  RecordingViewer(std::shared_ptr<ScreenRecord> record, rt::CancellationToken token)
      : record_(std::move(record)), token_(std::move(token)) {}
  rt::CancellationToken token() const override { return token_; }
  void control(proto::VideoMsg msg) override {
    std::lock_guard lock(record_->mutex);
    record_->controls.push_back(std::move(msg));
  }
  void input(proto::InputMsg event) override {
    std::lock_guard lock(record_->mutex);
    record_->inputs.push_back(std::move(event));
  }
  void clipboard(std::string text) override {
    std::lock_guard lock(record_->mutex);
    record_->clipboards.push_back(std::move(text));
  }
  void release() override {
    std::lock_guard lock(record_->mutex);
    ++record_->released;
  }

 private:
  std::shared_ptr<ScreenRecord> record_;
  rt::CancellationToken token_;
};

class RecordingScreen final : public ScreenSessionHandle {
 public:
  explicit RecordingScreen(std::shared_ptr<ScreenRecord> record) : record_(std::move(record)) {}
  std::unique_ptr<ScreenViewer> join(std::string_view name, FrameSender frames) override {
    rt::CancellationToken token;
    std::function<void(FrameSender&)> on_join;
    {
      std::lock_guard lock(record_->mutex);
      record_->joined.emplace_back(name);
      record_->tokens.push_back(token);
      record_->frames = frames;
      on_join = record_->on_join;
    }
    if (on_join) on_join(frames);
    return std::make_unique<RecordingViewer>(record_, token);
  }

 private:
  std::shared_ptr<ScreenRecord> record_;
};

asio::awaitable<void> serve_and_flag(asio::ip::tcp::acceptor listener, std::shared_ptr<const ServerShared> shared,
                                     rt::CancellationToken shutdown, std::shared_ptr<std::atomic<bool>> done) {
  co_await serve_connections(std::move(listener), std::move(shared), std::move(shutdown));
  done->store(true);
}

}  // namespace

std::shared_ptr<ScreenSessionHandle> recording_screen(std::shared_ptr<ScreenRecord> record) {
  return std::make_shared<RecordingScreen>(std::move(record));
}

bool GatedCheck::check(const std::optional<std::string>&, std::string_view password) {
  const int now_inside = ++inside_;
  int seen = most_inside_.load();
  while (now_inside > seen && !most_inside_.compare_exchange_weak(seen, now_inside)) {
  }
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !held_; });
  }
  --inside_;
  ++done_;
  return password == TEST_PASSWORD;
}

void GatedCheck::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void GatedCheck::open() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

AgentOptions fast_options() {
  AgentOptions options;
  options.name = std::string(AGENT_NAME);
  // Only a bound on a stuck login here: the password check alone takes seconds on a loaded machine or under
  // the thread sanitizer. The tests of the timeout itself set theirs.
  options.auth_timeout = 60s;
  options.ping_interval = 10s;
  options.pong_timeout = 20s;
  options.shutdown_grace = 300ms;
  options.accept_error_pause = 10ms;
  return options;
}

AgentHarness::AgentHarness(AgentOptions options)
    : capture_(base::log::Level::Trace),
      runtime_(rt::RuntimeOptions{.workers = 2}),
      screen_record_(std::make_shared<ScreenRecord>()),
      loop_done_(std::make_shared<std::atomic<bool>>(false)) {
  {
    // The host's side: its own store on the same folder writes the account.
    auto host_store = accounts::open_account_store(dir_.path());
    if (!host_store || !accounts::set_password(*host_store, TEST_USER, TEST_PASSWORD)) std::abort();
  }
  auto store = accounts::open_account_store(dir_.path(), clock_);
  auto identity = tlsid::generate_identity("agent");
  if (!store || !identity) std::abort();
  fingerprint_ = tlsid::cert_fingerprint(identity->cert_der);
  auto tls = tlsid::server_config(*identity);
  if (!tls) std::abort();
  shared_ = new_server_shared(std::move(*tls), std::move(*store), options, recording_screen(screen_record_),
                              runtime_.handle().pool);
  listener_.emplace(runtime_.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  endpoint_ = listener_->local_endpoint();
}

AgentHarness::~AgentHarness() {
  if (started_ && !loop_done_->load()) stop();
  runtime_.shutdown(5000ms);
}

void AgentHarness::start() { start_on(std::move(*listener_)); }

void AgentHarness::start_on(asio::ip::tcp::acceptor listener) {
  started_ = true;
  rt::spawn(runtime_.executor(), serve_and_flag(std::move(listener), shared_, shutdown_, loop_done_));
}

bool AgentHarness::stop(std::chrono::milliseconds bound) {
  shutdown_.cancel();
  return vtest::eventually([&] { return loop_done_->load(); }, bound);
}

std::optional<base::log::ScopedCapture::Line> AgentHarness::wait_for_log(std::string_view needle,
                                                                         std::chrono::milliseconds bound) const {
  std::optional<base::log::ScopedCapture::Line> found;
  const bool seen = vtest::eventually(
      [&] {
        for (auto& line : capture_.lines()) {
          if (line.message.find(needle) != std::string::npos) {
            found = std::move(line);
            return true;
          }
        }
        return false;
      },
      bound);
  if (!seen) return std::nullopt;
  return found;
}

std::vector<base::log::ScopedCapture::Line> AgentHarness::lines_with(std::string_view needle) const {
  std::vector<base::log::ScopedCapture::Line> out;
  for (auto& line : capture_.lines()) {
    if (line.message.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

asio::awaitable<base::Result<TestClient>> TestClient::connect(asio::ip::tcp::endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  const tlsid::ServerName name{tlsid::ServerName::Kind::Ip, "127.0.0.1"};
  auto stream = co_await tlsid::connect_tls_client(ex, endpoint, tlsid::base_client_config(), name);
  if (!stream) co_return std::unexpected(stream.error());
  co_return TestClient(std::move(*stream));
}

asio::awaitable<bool> TestClient::send(const proto::ControlMsg& msg) {
  const auto payload = proto::encode_control_msg(msg);
  co_return co_await send_frame(proto::Channel::Control, payload);
}

asio::awaitable<bool> TestClient::send_frame(proto::Channel channel, std::span<const std::uint8_t> payload) {
  auto written = co_await proto::write_frame(*stream_, channel, payload);
  co_return written.has_value();
}

asio::awaitable<bool> TestClient::send_raw(std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), rt::AS_TUPLE);
  co_return !ec;
}

asio::awaitable<std::expected<proto::Frame, proto::FrameError>> TestClient::read() {
  co_return co_await proto::read_frame(*stream_, proto::MAX_FRAME);
}

asio::awaitable<std::optional<proto::ControlMsg>> TestClient::read_control() {
  auto frame = co_await read();
  if (!frame || frame->channel != proto::Channel::Control) co_return std::nullopt;
  auto msg = proto::decode_control_msg(frame->payload);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

asio::awaitable<std::vector<proto::Frame>> TestClient::read_to_end() {
  // Raw reads, so that the way the stream ended stays visible.
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), rt::AS_TUPLE);
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      ended_with_ = ec;
      break;
    }
  }
  std::vector<proto::Frame> frames;
  for (std::size_t at = 0; at + proto::FRAME_HEADER <= bytes.size();) {
    const std::size_t length = std::size_t(bytes[at]) | std::size_t(bytes[at + 1]) << 8 |
                               std::size_t(bytes[at + 2]) << 16 | std::size_t(bytes[at + 3]) << 24;
    if (length == 0 || at + 4 + length > bytes.size()) break;
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at + proto::FRAME_HEADER);
    frames.push_back(proto::Frame{static_cast<proto::Channel>(bytes[at + 4]),
                                  std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length - 1))});
    at += 4 + length;
  }
  co_return frames;
}

asio::awaitable<std::optional<proto::ControlMsg>> TestClient::login(std::string_view user, std::string_view password) {
  const bool hello_sent = co_await send(hello_msg());
  if (!hello_sent) co_return std::nullopt;
  auto welcome = co_await read_control();
  if (!is<proto::control::Welcome>(welcome)) co_return welcome;
  const bool auth_sent = co_await send(auth_msg(user, password));
  if (!auth_sent) co_return std::nullopt;
  co_return co_await read_control();
}

asio::awaitable<std::optional<proto::ControlMsg>> login_reply(asio::ip::tcp::endpoint endpoint, std::string user,
                                                              std::string password) {
  auto client = co_await TestClient::connect(endpoint);
  if (!client) co_return std::nullopt;
  co_return co_await client->login(user, password);
}

asio::awaitable<std::optional<TestClient>> logged_in_client(asio::ip::tcp::endpoint endpoint) {
  auto client = co_await TestClient::connect(endpoint);
  if (!client) co_return std::nullopt;
  const auto reply = co_await client->login();
  if (!is<proto::control::AuthOk>(reply)) co_return std::nullopt;
  co_return std::move(*client);
}

proto::ControlMsg hello_msg(std::uint16_t version) { return proto::control::Hello{version, "test viewer"}; }
proto::ControlMsg auth_msg(std::string_view user, std::string_view password) {
  return proto::control::Auth{std::string(user), std::string(password)};
}
proto::ControlMsg ping_msg(std::uint64_t value) { return proto::control::Ping{value}; }
proto::ControlMsg pong_msg(std::uint64_t value) { return proto::control::Pong{value}; }

asio::awaitable<std::string> plain_peer_until_closed(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  std::uint8_t byte;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), rt::AS_TUPLE);
  EXPECT_TRUE(ec) << "the agent sent something";
  co_return peer_label(socket.local_endpoint());
}

std::string peer_of(TestClient& client) { return peer_label(client.stream().socket().local_endpoint()); }

std::optional<proto::ControlMsg> control_of(const proto::Frame& frame) {
  if (frame.channel != proto::Channel::Control) return std::nullopt;
  auto msg = proto::decode_control_msg(frame.payload);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

std::vector<std::uint8_t> frame_header(std::uint32_t length, std::uint8_t channel) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), channel};
}

std::vector<std::uint8_t> frame_bytes(proto::Channel channel, std::span<const std::uint8_t> payload) {
  auto out = frame_header(static_cast<std::uint32_t>(payload.size() + 1), static_cast<std::uint8_t>(channel));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace agent::testing
