#include "support.hpp"

#include <asio/connect.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "peers/streams.hpp"
#include "proto/agent_msg.hpp"
#include "proto/codec.hpp"
#include "qx_link/link.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "testing/eventually.hpp"
#include "tlsid/tls_config.hpp"

namespace peers::test {

namespace {
rt::RuntimeOptions one_thread(std::string name) { return rt::RuntimeOptions{1, std::move(name), {}}; }
base::IoError timed_out() { return base::IoError{base::IoKind::TimedOut, "nothing within the wait"}; }
}  // namespace

RelayTimings fast_timings() {
  RelayTimings t;
  t.ping_interval = 60s;  // tests that look at pings set their own
  t.first_frame = 2s;
  t.consent = 30s;
  t.reservation = 30s;
  t.attach = 5s;
  t.late_reply = 300ms;
  return t;
}

std::unique_ptr<Relay> start_relay(RelayOptions options) {
  if (options.timings.first_frame == RelayTimings{}.first_frame) options.timings = fast_timings();
  auto relay = Relay::start(std::move(options));
  if (!relay) {
    ADD_FAILURE() << "relay did not start: " << relay.error().text;
    std::abort();
  }
  return std::move(*relay);
}

// ---- HostLink

struct HostLink::Impl {
  std::shared_ptr<tlsid::TlsStream> stream;
  rt::Runtime runtime{one_thread("host-link")};

  template <class T>
  base::Result<T> timed(milliseconds wait, asio::awaitable<base::Result<T>> work) {
    auto r = runtime.block_on(rt::with_timeout(wait, std::move(work)));
    if (!r) return std::unexpected(timed_out());
    return std::move(*r);
  }
};

HostLink::HostLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostLink::HostLink(HostLink&&) noexcept = default;
HostLink& HostLink::operator=(HostLink&&) noexcept = default;
HostLink::~HostLink() {
  if (!impl_) return;
  close();
  impl_->runtime.shutdown(0ms);
}

base::Result<HostLink> HostLink::open(const std::string& address, const std::string& fingerprint,
                                      std::string_view alpn) {
  auto impl = std::make_unique<Impl>();
  auto stream = impl->timed(WAIT, connect_pinned(impl->runtime.executor(), address, fingerprint, alpn));
  if (!stream) return std::unexpected(stream.error());
  impl->stream = std::make_shared<tlsid::TlsStream>(std::move(*stream));
  return HostLink(std::move(impl));
}

HostLink HostLink::open_to(const Relay& relay) {
  auto link = open(relay.address(), relay.fingerprint());
  if (!link) {
    ADD_FAILURE() << "no connection to the relay: " << link.error().text;
    std::abort();
  }
  return std::move(*link);
}

base::Result<void> HostLink::send(const proto::HostMsg& msg) {
  return impl_->timed(WAIT, qx_link::write_link_frame(*impl_->stream, msg));
}

base::Result<void> HostLink::send_frame(proto::Channel channel, std::span<const std::uint8_t> payload) {
  return impl_->timed(WAIT, proto::write_frame(*impl_->stream, channel, payload));
}

base::Result<void> HostLink::write_raw(std::span<const std::uint8_t> bytes, milliseconds wait) {
  return impl_->timed(
      wait,
      [](std::shared_ptr<tlsid::TlsStream> s, std::vector<std::uint8_t> b) -> asio::awaitable<base::Result<void>> {
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(b), rt::AS_TUPLE);
        if (ec) co_return std::unexpected(base::io_error_from(ec));
        co_return base::Result<void>{};
      }(impl_->stream, std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

base::Result<proto::RelayMsg> HostLink::read(milliseconds wait) {
  return impl_->timed(wait, qx_link::read_relay_msg(*impl_->stream));
}

base::Result<proto::Frame> HostLink::read_frame(milliseconds wait, std::size_t max) {
  return impl_->timed(
      wait, [](std::shared_ptr<tlsid::TlsStream> s, std::size_t limit) -> asio::awaitable<base::Result<proto::Frame>> {
        auto frame = co_await proto::read_frame(*s, limit);
        if (!frame) co_return std::unexpected(proto::frame_error_to_io(frame.error()));
        co_return std::move(*frame);
      }(impl_->stream, max));
}

base::Result<std::vector<std::uint8_t>> HostLink::read_some(milliseconds wait) {
  return impl_->timed(
      wait, [](std::shared_ptr<tlsid::TlsStream> s) -> asio::awaitable<base::Result<std::vector<std::uint8_t>>> {
        std::vector<std::uint8_t> buffer(8192);
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buffer), rt::AS_TUPLE);
        if (ec == asio::error::eof) co_return std::vector<std::uint8_t>{};
        if (ec) co_return std::unexpected(base::io_error_from(ec));
        buffer.resize(n);
        co_return buffer;
      }(impl_->stream));
}

bool HostLink::ends_within(milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto msg = read(left);
    if (!msg) return msg.error().kind != base::IoKind::TimedOut;
  }
}

void HostLink::shutdown_send() {
  impl_->runtime.block_on([](std::shared_ptr<tlsid::TlsStream> s) -> asio::awaitable<void> {
    co_await peers::shutdown_send(*s);
  }(impl_->stream));
}

void HostLink::close() {
  impl_->runtime.block_on([](std::shared_ptr<tlsid::TlsStream> s) -> asio::awaitable<void> {
    s->close();
    co_return;
  }(impl_->stream));
}

void HostLink::bridge_to(const asio::ip::tcp::endpoint& agent) {
  rt::spawn(impl_->runtime.executor(),
            [](std::shared_ptr<tlsid::TlsStream> relay_side, asio::ip::tcp::endpoint to) -> asio::awaitable<void> {
              auto ex = co_await asio::this_coro::executor;
              asio::ip::tcp::socket socket(ex);
              auto [ec] = co_await socket.async_connect(to, rt::AS_TUPLE);
              if (ec) {
                relay_side->close();
                co_return;
              }
              co_await splice(*relay_side, socket);
            }(impl_->stream, agent));
}

Attended attend(const Relay& relay, std::optional<proto::ResumeTicket> resume, std::optional<std::string> invite) {
  auto link = HostLink::open_to(relay);
  EXPECT_TRUE(link.send(hello_as(proto::role::Attended{std::move(invite), std::move(resume)})));
  auto assigned = link.expect<proto::relay::Assigned>();
  if (!assigned) std::abort();
  return Attended{std::move(link), std::move(*assigned)};
}

proto::host::Hello hello_as(proto::HostRole role, std::uint16_t version) {
  return proto::host::Hello{version, std::move(role), proto::SystemInfo{"pc", "Linux", "kim", false, std::nullopt}};
}

// ---- StubAgent

struct StubAgent::Impl {
  std::string name;
  std::string user;
  std::string password;
  std::string fingerprint;
  asio::ip::tcp::endpoint local;
  tlsid::SharedTlsSettings settings;
  mutable std::mutex mutex;
  std::vector<std::uint64_t> pongs;  // guarded by mutex
  rt::CancellationToken eof;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  rt::Runtime runtime{one_thread("stub-agent")};

  static asio::awaitable<std::optional<proto::ControlMsg>> read_control(tlsid::TlsStream& s) {
    auto frame = co_await proto::read_frame(s, proto::PREAUTH_MAX_FRAME);
    if (!frame || frame->channel != proto::Channel::Control) co_return std::nullopt;
    auto msg = proto::decode_payload<proto::ControlMsg>(frame->payload);
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
  }

  // Takes the message whole by value; callers name it first (GCC 12 destroys aggregate temporaries
  // inside co_await twice).
  static asio::awaitable<bool> write_control(tlsid::TlsStream& s, proto::ControlMsg msg) {
    const auto payload = proto::encode_payload(msg);
    auto written = co_await proto::write_frame(s, proto::Channel::Control, payload);
    co_return bool(written);
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    tlsid::TlsStream s(std::move(socket), settings);
    auto [ec] = co_await s.async_handshake(rt::AS_TUPLE);
    if (ec) co_return;
    auto hello = co_await read_control(s);
    if (!hello || !std::holds_alternative<proto::control::Hello>(*hello)) co_return;
    proto::ControlMsg welcome = proto::control::Welcome{proto::PROTOCOL_VERSION, name};
    bool sent = co_await write_control(s, std::move(welcome));
    if (!sent) co_return;
    for (;;) {
      auto auth = co_await read_control(s);
      const auto* a = auth ? std::get_if<proto::control::Auth>(&*auth) : nullptr;
      if (!a) co_return;
      if (a->user == user && a->password == password) break;
      proto::ControlMsg failed = proto::control::AuthFailed{proto::auth::WrongCredentials{}};
      sent = co_await write_control(s, std::move(failed));
      if (!sent) co_return;
    }
    proto::ControlMsg ok = proto::control::AuthOk{};
    sent = co_await write_control(s, std::move(ok));
    if (!sent) co_return;
    proto::ControlMsg ping = proto::control::Ping{77};
    sent = co_await write_control(s, std::move(ping));
    if (!sent) co_return;
    for (;;) {
      auto frame = co_await proto::read_frame(s, proto::MAX_FRAME);
      if (!frame) {
        const auto* io = std::get_if<proto::FrameError::Io>(&frame.error().v);
        if (io && io->error.kind == base::IoKind::UnexpectedEof) {
          eof.cancel();
          co_await peers::shutdown_send(s);
        }
        co_return;
      }
      if (frame->channel == proto::Channel::Control) {
        auto msg = proto::decode_payload<proto::ControlMsg>(frame->payload);
        if (msg && std::holds_alternative<proto::control::Pong>(*msg)) {
          std::lock_guard lock(mutex);
          pongs.push_back(std::get<proto::control::Pong>(*msg).value);
          continue;
        }
      }
      auto echoed = co_await proto::write_frame(s, frame->channel, frame->payload);
      if (!echoed) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(runtime.executor(), rt::AS_TUPLE);
      if (ec) co_return;
      rt::spawn(runtime.executor(), serve(std::move(socket)));
    }
  }
};

StubAgent::StubAgent(std::string name, std::string user, std::string password) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  auto identity = tlsid::generate_identity("vantreska");
  EXPECT_TRUE(identity);
  impl_->fingerprint = tlsid::cert_fingerprint(identity->cert_der);
  impl_->settings = *tlsid::server_config(*identity);
  impl_->acceptor.emplace(impl_->runtime.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  impl_->local = impl_->acceptor->local_endpoint();
  rt::spawn(impl_->runtime.executor(), impl_->accept_loop());
}

StubAgent::~StubAgent() {
  impl_->runtime.block_on([](Impl& i) -> asio::awaitable<void> {
    i.acceptor.reset();
    co_return;
  }(*impl_));
  impl_->runtime.shutdown(0ms);
}

asio::ip::tcp::endpoint StubAgent::endpoint() const { return impl_->local; }
const std::string& StubAgent::fingerprint() const { return impl_->fingerprint; }

std::vector<std::uint64_t> StubAgent::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

bool StubAgent::saw_end_of_stream(milliseconds wait) const {
  return vtest::eventually([&] { return impl_->eof.is_cancelled(); }, wait);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace peers::test

namespace {
// PEERS_TEST_LOG=1 shows the relay's log while a test runs.
const bool log_to_stderr = [] {
  if (std::getenv("PEERS_TEST_LOG") != nullptr) {
    base::log::set_max_level(base::log::Level::Trace);
    base::log::set_sink([](const base::log::Record& r) {
      std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(base::log::level_name(r.level)).c_str(), int(r.target.size()),
                   r.target.data(), int(r.message.size()), r.message.data());
    });
  }
  return true;
}();
}  // namespace
