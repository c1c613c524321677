#include "scripted_relay.hpp"

#include <openssl/ssl.h>

#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qx_link/link.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "tlsid/tls_config.hpp"
#include "tlsid/tls_stream.hpp"

namespace qx_host::test {

namespace {

base::IoError timed_out() { return base::IoError{base::IoKind::TimedOut, "nothing within the wait"}; }

tlsid::SharedTlsSettings settings_for(const tlsid::TlsIdentity& identity) {
  auto settings = tlsid::server_config(identity);
  if (!settings) {
    ADD_FAILURE() << settings.error().text();
    std::abort();
  }
  return *settings;
}

}  // namespace

tlsid::TlsIdentity fresh_identity(std::string_view name) {
  auto identity = tlsid::generate_identity(name);
  if (!identity) {
    ADD_FAILURE() << identity.error().text();
    std::abort();
  }
  return std::move(*identity);
}

// ---- one accepted connection

struct ConnState {
  std::shared_ptr<tlsid::TlsStream> stream;    // TLS modes
  std::shared_ptr<asio::ip::tcp::socket> raw;  // a black hole; null once closed
  std::string server_name;
  std::chrono::steady_clock::time_point at;
};

struct ScriptedConn::Impl {
  std::shared_ptr<rt::Runtime> runtime;  // first, so that it goes last
  ConnState state;

  template <class T>
  base::Result<T> timed(milliseconds wait, asio::awaitable<base::Result<T>> work) {
    auto r = runtime->block_on(rt::with_timeout(wait, std::move(work)));
    if (!r) return std::unexpected(timed_out());
    return std::move(*r);
  }

  static asio::awaitable<base::Result<std::vector<std::uint8_t>>> read_some_of(ConnState state) {
    std::vector<std::uint8_t> buffer(16384);
    asio::error_code ec;
    std::size_t n = 0;
    if (state.stream) {
      auto [e, got] = co_await state.stream->async_read_some(asio::buffer(buffer), rt::AS_TUPLE);
      ec = e;
      n = got;
    } else if (state.raw) {
      auto [e, got] = co_await state.raw->async_read_some(asio::buffer(buffer), rt::AS_TUPLE);
      ec = e;
      n = got;
    } else {
      co_return std::vector<std::uint8_t>{};
    }
    if (ec == asio::error::eof) co_return std::vector<std::uint8_t>{};
    if (ec) co_return std::unexpected(base::io_error_from(ec));
    buffer.resize(n);
    co_return buffer;
  }

  static asio::awaitable<base::Result<proto::HostMsg>> read_msg_of(std::shared_ptr<tlsid::TlsStream> stream) {
    auto msg = co_await qx_link::read_host_msg(*stream);
    co_return msg;
  }

  static asio::awaitable<base::Result<proto::Frame>> read_frame_of(std::shared_ptr<tlsid::TlsStream> stream) {
    auto frame = co_await proto::read_frame(*stream, proto::MAX_FRAME);
    if (!frame) co_return std::unexpected(proto::frame_error_to_io(frame.error()));
    co_return std::move(*frame);
  }

  static asio::awaitable<base::Result<void>> write_frame_of(std::shared_ptr<tlsid::TlsStream> stream,
                                                            proto::Channel channel, std::vector<std::uint8_t> bytes) {
    auto written = co_await proto::write_frame(*stream, channel, bytes);
    co_return written;
  }

  static asio::awaitable<void> close_of(ConnState state) {
    if (state.stream) state.stream->close();
    if (state.raw) state.raw->close();
    co_return;
  }
};

ScriptedConn::ScriptedConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScriptedConn::~ScriptedConn() {
  close();
  // The sockets belong to the relay's thread; let them go there.
  impl_->runtime->block_on(Impl::close_of(std::exchange(impl_->state, ConnState{})));
}

base::Result<proto::HostMsg> ScriptedConn::read(milliseconds wait) {
  if (!impl_->state.stream) return std::unexpected(timed_out());
  return impl_->timed(wait, Impl::read_msg_of(impl_->state.stream));
}

base::Result<proto::Frame> ScriptedConn::read_frame(milliseconds wait) {
  if (!impl_->state.stream) return std::unexpected(timed_out());
  return impl_->timed(wait, Impl::read_frame_of(impl_->state.stream));
}

base::Result<std::vector<std::uint8_t>> ScriptedConn::read_some(milliseconds wait) {
  return impl_->timed(wait, Impl::read_some_of(impl_->state));
}

bool ScriptedConn::ends_within(milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto got = read_some(left);
    if (!got) return got.error().kind != base::IoKind::TimedOut;
    if (got->empty()) return true;
  }
}

bool ScriptedConn::ends_without_data(milliseconds wait) {
  auto got = read_some(wait);
  if (got) {
    EXPECT_TRUE(got->empty()) << "the host wrote " << got->size() << " bytes";
    return got->empty();
  }
  return got.error().kind != base::IoKind::TimedOut;
}

bool ScriptedConn::send(const proto::RelayMsg& msg) {
  return send_frame(proto::Channel::Control, proto::encode_relay_msg(msg));
}

bool ScriptedConn::send_frame(proto::Channel channel, std::span<const std::uint8_t> payload) {
  if (!impl_->state.stream) return false;
  auto r = impl_->timed(WAIT, Impl::write_frame_of(impl_->state.stream, channel,
                                                   std::vector<std::uint8_t>(payload.begin(), payload.end())));
  return r.has_value();
}

void ScriptedConn::close() { impl_->runtime->block_on(Impl::close_of(impl_->state)); }

std::string ScriptedConn::server_name() const { return impl_->state.server_name; }
std::chrono::steady_clock::time_point ScriptedConn::accepted_at() const { return impl_->state.at; }

// ---- the relay

struct ScriptedRelay::Impl {
  tlsid::TlsIdentity identity = fresh_identity("relay");
  tlsid::TlsIdentity other = fresh_identity("relay");
  std::string fingerprint = tlsid::cert_fingerprint(identity.cert_der);
  tlsid::SharedTlsSettings settings;
  tlsid::SharedTlsSettings other_settings;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Mode> modes;                      // guarded by mutex
  std::deque<ConnState> ready;                 // guarded by mutex
  std::size_t accepted = 0;                    // guarded by mutex
  std::vector<std::vector<std::string>> alpn;  // guarded by mutex

  static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                         unsigned int in_len, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    int chosen = -1;
    for (unsigned i = 0; i < in_len;) {
      const unsigned n = in[i];
      if (i + 1 + n > in_len) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      if (offered.back() == "vantreska/1") chosen = static_cast<int>(i);
      i += 1 + n;
    }
    {
      std::lock_guard lock(self->mutex);
      self->alpn.push_back(offered);
    }
    if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + chosen + 1;
    *out_len = in[chosen];
    return SSL_TLSEXT_ERR_OK;
  }

  void push(ConnState state) {
    std::lock_guard lock(mutex);
    ready.push_back(std::move(state));
    changed.notify_all();
  }

  static asio::awaitable<bool> handshake(std::shared_ptr<tlsid::TlsStream> stream) {
    auto [ec] = co_await stream->async_handshake(rt::AS_TUPLE);
    co_return !ec;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket, Mode mode) {
    ConnState state;
    state.at = std::chrono::steady_clock::now();
    switch (mode) {
      case Mode::CloseAtOnce: socket.close(); break;
      case Mode::BlackHole: state.raw = std::make_shared<asio::ip::tcp::socket>(std::move(socket)); break;
      case Mode::Tls:
      case Mode::OtherCert: {
        auto stream = std::make_shared<tlsid::TlsStream>(std::move(socket),
                                                         mode == Mode::Tls ? self->settings : self->other_settings);
        auto ok = co_await rt::with_timeout(WAIT, handshake(stream));
        if (ok && *ok) {
          const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
          if (name != nullptr) state.server_name = name;
        } else {
          stream->close();
        }
        state.stream = std::move(stream);
        break;
      }
    }
    self->push(std::move(state));
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor->async_accept(rt::AS_TUPLE);
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) break;
      if (ec) continue;
      Mode mode = Mode::Tls;
      {
        std::lock_guard lock(self->mutex);
        ++self->accepted;
        if (!self->modes.empty()) {
          mode = self->modes.front();
          self->modes.pop_front();
        }
      }
      rt::spawn(ex, serve(self, std::move(socket), mode));
    }
  }

  static asio::awaitable<void> stop(std::shared_ptr<Impl> self) {
    self->acceptor->close();
    std::deque<ConnState> left;
    {
      std::lock_guard lock(self->mutex);
      left.swap(self->ready);
    }
    for (auto& c : left) co_await ScriptedConn::Impl::close_of(c);
  }
};

ScriptedRelay::ScriptedRelay()
    : runtime_(std::make_shared<rt::Runtime>(rt::RuntimeOptions{1, "scripted-relay", {}})),
      impl_(std::make_shared<Impl>()) {
  impl_->settings = settings_for(impl_->identity);
  impl_->other_settings = settings_for(impl_->other);
  for (const auto& s : {impl_->settings, impl_->other_settings}) {
    SSL_CTX_set_alpn_select_cb(s->native_handle(), &Impl::select_alpn, impl_.get());
  }
  impl_->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      runtime_->executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  rt::spawn(runtime_->executor(), Impl::accept_loop(impl_));
}

ScriptedRelay::~ScriptedRelay() {
  runtime_->block_on(Impl::stop(impl_));
  impl_.reset();
}

std::string ScriptedRelay::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t ScriptedRelay::port() const { return impl_->port; }
const std::string& ScriptedRelay::fingerprint() const { return impl_->fingerprint; }

void ScriptedRelay::next(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->modes.push_back(mode);
}

std::unique_ptr<ScriptedConn> ScriptedRelay::accept(milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, wait, [&] { return !impl_->ready.empty(); })) return nullptr;
  auto conn = std::make_unique<ScriptedConn::Impl>();
  conn->runtime = runtime_;
  conn->state = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return std::make_unique<ScriptedConn>(std::move(conn));
}

std::size_t ScriptedRelay::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::vector<std::string>> ScriptedRelay::alpn_offers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alpn;
}

// ---- openssl s_server

}  // namespace qx_host::test
