#include "tlsid/tls_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/log.hpp"
#include "runtime/as_tuple.hpp"
#include "tlsid/openssl_ptr.hpp"

namespace tlsid {

namespace detail {

namespace {

// The most one write step hands to the socket before it completes.
constexpr std::size_t WRITE_STEP_BYTES = 0x40000;
// The most plaintext one TLS record carries.
constexpr std::size_t MAX_RECORD_BYTES = 0x4000;

// A socket BIO of our own: the stock one writes with write(), which raises SIGPIPE on a closed peer, and
// it would keep the descriptor number after close() where ours asks the socket each time.
TlsCore& core_of(BIO* bio) { return *static_cast<TlsCore*>(BIO_get_data(bio)); }

// One send or recv with the BIO's retry flags set for OpenSSL; EINTR is retried here.
template <class Transfer>
int bio_transfer(BIO* bio, bool reading, std::size_t* done, Transfer transfer) {
  TlsCore& core = core_of(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = transfer(core.socket.native_handle());
    if (n > 0 || (n == 0 && !reading)) {
      *done = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      core.peer_fin = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      core.os_error = errno;
    } else if (reading) {
      BIO_set_retry_read(bio);
    } else {
      BIO_set_retry_write(bio);
    }
    return 0;
  }
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  const int flags = MSG_NOSIGNAL | (core_of(bio).more_records ? MSG_MORE : 0);
  return bio_transfer(bio, false, written, [&](int fd) { return ::send(fd, data, size, flags); });
}

// OpenSSL asks for each record's header and then its body. Its own read-ahead would take whatever has
// arrived into its buffer and then, for every record it takes out, move everything behind that record to
// the front of the buffer: over a bulk transfer several times the bytes themselves. Read ahead here
// instead, into a buffer of our own, from which each request is copied once.
int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  TlsCore& core = core_of(bio);
  if (!core.inbox_holds()) {
    if (!core.inbox) core.inbox = std::make_unique_for_overwrite<std::uint8_t[]>(READ_AHEAD_BYTES);
    std::size_t got = 0;
    const int ok =
        bio_transfer(bio, true, &got, [&](int fd) { return ::recv(fd, core.inbox.get(), READ_AHEAD_BYTES, 0); });
    if (ok != 1) return ok;
    core.inbox_at = 0;
    core.inbox_end = got;
  }
  BIO_clear_retry_flags(bio);
  const auto n = std::min(size, core.inbox_end - core.inbox_at);
  std::memcpy(data, core.inbox.get() + core.inbox_at, n);
  core.inbox_at += n;
  *read = n;
  return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    // OpenSSL asks this to tell a TCP end without close_notify from other read failures.
    case BIO_CTRL_EOF: return core_of(bio).peer_fin && !core_of(bio).inbox_holds() ? 1 : 0;
    case BIO_CTRL_PENDING: return static_cast<long>(core_of(bio).inbox_end - core_of(bio).inbox_at);
    default: return 0;
  }
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlsid socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, bio_write) != 1 || BIO_meth_set_read_ex(m, bio_read) != 1 ||
        BIO_meth_set_ctrl(m, bio_ctrl) != 1) {
      base::log::error("tlsid", "BIO_meth_new failed");
      std::abort();
    }
    return m;
  }();
  return method;
}

asio::error_code error_from_queue() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::ssl::error::unexpected_result;
  if (ERR_SYSTEM_ERROR(code)) return {ERR_GET_REASON(code), asio::error::get_system_category()};
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

TlsCore::TlsCore(asio::ip::tcp::socket s, SharedTlsSettings st, bool client)
    : socket(std::move(s)), settings(std::move(st)) {
  ssl = SSL_new(settings->native_handle());
  BIO* bio = ssl != nullptr ? BIO_new(socket_bio_method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // write_some semantics: report each record handed to the socket instead of waiting for all of them.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  asio::error_code ignored;  // a socket that is not open fails its first step instead
  socket.non_blocking(true, ignored);
}

TlsCore::~TlsCore() { SSL_free(ssl); }

StepResult TlsCore::result_of(int ret, std::size_t bytes) {
  if (ret == 1) return {Want::Nothing, bytes, {}};
  StepResult r;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ: r.want = Want::Read; break;
    case SSL_ERROR_WANT_WRITE: r.want = Want::Write; break;
    case SSL_ERROR_ZERO_RETURN: r.ec = asio::error::eof; break;
    case SSL_ERROR_SYSCALL:
      if (os_error != 0) {
        r.ec = asio::error_code(os_error, asio::error::get_system_category());
      } else if (peer_fin) {
        r.ec = asio::ssl::error::stream_truncated;
      } else {
        r.ec = asio::ssl::error::unspecified_system_error;
      }
      break;
    case SSL_ERROR_SSL: r.ec = error_from_queue(); break;
    default: r.ec = asio::ssl::error::unexpected_result; break;
  }
  ERR_clear_error();
  return r;
}

StepResult TlsCore::handshake() {
  ERR_clear_error();
  os_error = 0;
  return result_of(SSL_do_handshake(ssl), 0);
}

template <class Call, class More>
StepResult TlsCore::step_records(std::optional<StepResult>& failure, Call call, More more) {
  if (failure) return *std::exchange(failure, std::nullopt);
  std::size_t total = 0;
  for (;;) {
    ERR_clear_error();
    os_error = 0;
    std::size_t n = 0;
    const int ret = call(total, &n);
    if (ret != 1) {
      auto failed = result_of(ret, 0);
      if (total == 0) return failed;
      if (failed.want == Want::Nothing) failure = failed;
      return {Want::Nothing, total, {}};
    }
    total += n;
    if (!more(total)) return {Want::Nothing, total, {}};
  }
}

// SSL_read_ex returns one record at a time: the records already read ahead are taken in the same step,
// so that each record does not cost a pass through the executor.
StepResult TlsCore::read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return {};
  auto* const at = static_cast<char*>(buffer.data());
  const auto size = buffer.size();
  return step_records(
      read_failure_, [&](std::size_t done, std::size_t* n) { return SSL_read_ex(ssl, at + done, size - done, n); },
      [&](std::size_t done) { return done < size && (SSL_has_pending(ssl) != 0 || inbox_holds()); });
}

// With partial writes SSL_write_ex hands one record to the socket at a time: the step goes on while the
// socket takes more, from one buffer to the next, up to WRITE_STEP_BYTES, so that a long write still lets
// the strand's other work in between. Less than a record left beyond that goes in the same step: a frame of
// WRITE_STEP_BYTES and its header would otherwise cost a second step, a second send and a segment of its
// own for a few bytes. A record never spans two buffers. A record the socket took only in part
// stays with OpenSSL, and the caller's next write (the rest of the same bytes, as async_write sends it)
// finishes it.
//
// On a socket with TCP_NODELAY (an agent's, so that small messages go at once) every record but the last of
// a step goes with MSG_MORE: each would otherwise leave as a segment of its own, and on loopback every
// segment costs the sender the receiving side's work too. So they leave as full segments, and the step's
// last record, sent without it, pushes out the rest at once: nothing is held back. A step cut short by a
// full socket has segments in flight, whose acknowledgements push out what waits. Without TCP_NODELAY the
// kernel's own gathering is left as it is.
StepResult TlsCore::write(std::span<const asio::const_buffer> buffers) {
  std::size_t size = 0;
  for (const auto& b : buffers) size += b.size();
  if (size == 0) return {};
  const auto step_end = size <= WRITE_STEP_BYTES + MAX_RECORD_BYTES ? size : WRITE_STEP_BYTES;
  const bool gather = size > MAX_RECORD_BYTES && no_delay();
  return step_records(
      write_failure_,
      [&](std::size_t done, std::size_t* n) {
        std::size_t i = 0;
        std::size_t at = done;
        for (; at >= buffers[i].size(); ++i) at -= buffers[i].size();
        const auto* const from = static_cast<const char*>(buffers[i].data()) + at;
        const auto len = buffers[i].size() - at;
        // The record is the step's last when the step ends with it, as `more` below decides.
        more_records = gather && done + std::min(len, MAX_RECORD_BYTES) < step_end;
        const int ret = SSL_write_ex(ssl, from, len, n);
        more_records = false;
        return ret;
      },
      [&](std::size_t done) { return done < step_end; });
}

bool TlsCore::no_delay() {
  // Set before the first bulk write (the agent sets it on accepting), so it is asked once.
  if (!no_delay_) {
    int value = 0;
    socklen_t len = sizeof value;
    no_delay_ = ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
  }
  return *no_delay_;
}

StepResult TlsCore::shutdown_send() {
  ERR_clear_error();
  os_error = 0;
  // 0: our close_notify is out, the peer's not yet in; 1: both. Either way our side is done. Called again
  // after WANT_WRITE it only flushes the alert, never waits for the peer's.
  const int ret = SSL_shutdown(ssl);
  return result_of(ret >= 0 ? 1 : ret, 0);
}

}  // namespace detail

TlsStream::TlsStream(asio::ip::tcp::socket socket, SharedTlsSettings settings, const ServerName& server_name)
    : core_(std::make_shared<detail::TlsCore>(std::move(socket), std::move(settings), true)) {
  if (server_name.kind == ServerName::Kind::Dns &&
      SSL_set_tlsext_host_name(core_->ssl, server_name.text.c_str()) != 1) {
    throw std::bad_alloc();  // it only copies the name
  }
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SharedTlsSettings settings)
    : core_(std::make_shared<detail::TlsCore>(std::move(socket), std::move(settings), false)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    close_socket();
    core_ = std::move(other.core_);
  }
  return *this;
}

// Unchecked: the last owner may let go anywhere, as a runtime that has stopped destroys its tasks.
TlsStream::~TlsStream() { close_socket(); }

void TlsStream::close() noexcept {
  if (!core_) return;
  RT_ASSERT_ON_STRAND(core_->socket.get_executor());
  close_socket();
}

void TlsStream::close_socket() noexcept {
  if (!core_) return;
  asio::error_code ignored;
  core_->socket.close(ignored);
}

bool TlsStream::is_open() const noexcept { return core_ && core_->socket.is_open(); }

std::vector<std::uint8_t> TlsStream::peer_cert_der() const {
  X509* cert = SSL_get0_peer_certificate(core_->ssl);
  return cert == nullptr ? std::vector<std::uint8_t>() : der_of<X509, i2d_X509>(cert);
}

std::string_view TlsStream::protocol_version() const { return SSL_get_version(core_->ssl); }

std::string TlsStream::alpn_protocol() const {
  const unsigned char* data = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(core_->ssl, &data, &size);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

asio::awaitable<base::Result<TlsStream>> connect_tls_client(asio::any_io_executor executor,
                                                            asio::ip::tcp::endpoint endpoint,
                                                            SharedTlsSettings settings, ServerName server_name) {
  asio::ip::tcp::socket socket(executor);
  auto [connect_error] = co_await socket.async_connect(endpoint, rt::AS_TUPLE);
  if (connect_error) co_return std::unexpected(base::io_error_from(connect_error));
  TlsStream stream(std::move(socket), std::move(settings), server_name);
  auto [handshake_error] = co_await stream.async_handshake(rt::AS_TUPLE);
  if (handshake_error) co_return std::unexpected(base::io_error_from(handshake_error));
  co_return stream;
}

asio::awaitable<base::Result<TlsStream>> accept_tls_server(asio::ip::tcp::acceptor& acceptor,
                                                           asio::any_io_executor executor, SharedTlsSettings settings) {
  auto [accept_error, socket] = co_await acceptor.async_accept(executor, rt::AS_TUPLE);
  if (accept_error) co_return std::unexpected(base::io_error_from(accept_error));
  TlsStream stream(std::move(socket), std::move(settings));
  auto [handshake_error] = co_await stream.async_handshake(rt::AS_TUPLE);
  if (handshake_error) co_return std::unexpected(base::io_error_from(handshake_error));
  co_return stream;
}

}  // namespace tlsid
