#pragma once

// TlsStream: TLS 1.3 over a connected TCP socket, as an Asio stream.
//
// It models AsyncReadStream and AsyncWriteStream, so asio::async_read, asio::async_write, the frame layer
// and parallel-group races work over it as over a tcp::socket. Every operation takes any completion token
// (use_awaitable, deferred, a callback, ...) and honours the per-operation cancellation slot of its
// handler. Completions never run inside the initiating call.
//
// Rules:
// - At most one read (async_read_some) and one write (async_write_some or async_shutdown_send) may be
//   outstanding at a time, and the handshake alone before them.
// - Every operation of one stream runs on one strand: start them from, and let their handlers run on, the
//   same strand (the coroutines of one connection on one strand; a single-threaded io_context is one
//   strand). Intermediate steps run on the handler's executor, or the socket's when it has none. Debug
//   builds check that operations and close() start on the socket's strand.
// - A cancelled read leaves the stream usable (nothing was taken from it). A cancelled handshake or write
//   leaves it unusable: close it. asio::async_read/async_write over it inherit the same rules.
//
// Errors delivered by the operations:
// - asio::error::eof: the peer's close_notify arrived, the orderly end of its sending side (as a tcp
//   socket's FIN). Reading stays at eof; writing is still possible.
// - asio::ssl::error::stream_truncated: the TCP connection ended without close_notify (OpenSSL's
//   "unexpected eof while reading"); base::io_error_from maps it to IoKind::UnexpectedEof.
// - a system error_code (errno), as the socket reports it: connection_reset, broken_pipe, ...
// - asio::error::operation_aborted: cancelled through the slot, or the stream was closed.
// - the asio.ssl category: any other TLS failure; message() is OpenSSL's reason with its library, e.g.
//   "bad signature (SSL routines)" for a server whose key did not sign the handshake.
//
// Writes go out with send(MSG_NOSIGNAL), so a closed peer never raises SIGPIPE from here.
//
// A client, in a coroutine on the connection's strand:
//   auto stream = co_await tlsid::connect_tls_client(strand, endpoint, tlsid::client_config_with_alpn("vantreska/1"),
//                                                    tlsid::server_name_for(address));
//   if (!stream) ...                                   // stream.error(): an IoError
//   if (!tlsid::pin_matches(stream->peer_cert_der(), pin)) ...  // close it, write nothing
//   co_await proto::write_frame(*stream, ...);         // any Asio stream algorithm from here on
// A server builds its settings once with server_config(identity) and serves every connection with them
// (accept_tls_server, or a TlsStream over an accepted socket and async_handshake).

#include <openssl/types.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/compose.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "runtime/strand_check.hpp"
#include "tlsid/tls_config.hpp"

namespace tlsid {

// A stream reads ahead: one recv takes whatever has arrived, up to this many bytes, instead of a record's
// header and then its body, so a bulk transfer costs a system call per this many bytes rather than two
// per record. That much can leave the socket before the reader asks for it.
inline constexpr std::size_t READ_AHEAD_BYTES = 0x20000;

namespace detail {

enum class Want { Nothing, Read, Write };

struct [[nodiscard]] StepResult {
  Want want = Want::Nothing;
  std::size_t bytes = 0;
  asio::error_code ec;
};

// One connection's state. Shared by the stream and its outstanding operations, so that an operation
// never outlives what it works on; each step makes one or more OpenSSL calls on the non-blocking socket and
// never waits.
struct TlsCore {
  TlsCore(asio::ip::tcp::socket socket, SharedTlsSettings settings, bool client);
  ~TlsCore();
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;

  StepResult handshake();
  StepResult read(asio::mutable_buffer buffer);
  StepResult write(std::span<const asio::const_buffer> buffers);
  StepResult shutdown_send();

  asio::ip::tcp::socket socket;
  SharedTlsSettings settings;
  SSL* ssl = nullptr;
  int os_error = 0;       // errno of the socket call that failed during the current step
  bool peer_fin = false;  // the TCP stream from the peer has ended
  // What the last recv took that OpenSSL has not asked for yet: [inbox_at, inbox_end) of `inbox`.
  std::unique_ptr<std::uint8_t[]> inbox;
  std::size_t inbox_at = 0;
  std::size_t inbox_end = 0;
  bool inbox_holds() const { return inbox_at < inbox_end; }
  // The record being sent is not its write step's last, so the socket may hold it for the next (MSG_MORE).
  bool more_records = false;

 private:
  StepResult result_of(int ret, std::size_t bytes);
  // Whether the socket has TCP_NODELAY.
  bool no_delay();
  std::optional<bool> no_delay_;
  // A step moves every record it can without waiting: `call(done, &n)` is one OpenSSL call from offset
  // `done`, repeated while `more(done)`. A failure met after some bytes have moved is kept in `failure`
  // for the next step in that direction, so that those bytes are reported first.
  template <class Call, class More>
  StepResult step_records(std::optional<StepResult>& failure, Call call, More more);
  std::optional<StepResult> read_failure_;
  std::optional<StepResult> write_failure_;
};

struct HandshakeStep {
  static constexpr bool with_bytes = false;
  static constexpr bool total_cancellation = false;
  StepResult operator()(TlsCore& core) const { return core.handshake(); }
};

struct ReadStep {
  static constexpr bool with_bytes = true;
  // OpenSSL keeps whatever part of a record it has read, so a read abandoned while waiting loses nothing.
  static constexpr bool total_cancellation = true;
  asio::mutable_buffer buffer;
  StepResult operator()(TlsCore& core) const { return core.read(buffer); }
};

// The most buffers of a sequence one write step takes (a frame is two: its head and the rest of its payload).
inline constexpr std::size_t MAX_WRITE_BUFFERS = 4;

struct WriteStep {
  static constexpr bool with_bytes = true;
  static constexpr bool total_cancellation = false;
  std::array<asio::const_buffer, MAX_WRITE_BUFFERS> buffers;
  std::size_t count = 0;
  StepResult operator()(TlsCore& core) const { return core.write(std::span(buffers.data(), count)); }
};

struct ShutdownStep {
  static constexpr bool with_bytes = false;
  static constexpr bool total_cancellation = false;
  StepResult operator()(TlsCore& core) const { return core.shutdown_send(); }
};

// Runs one step, waits on the socket for what OpenSSL wants, and repeats until the step is done.
template <class Step>
class TlsOp {
 public:
  TlsOp(std::shared_ptr<TlsCore> core, Step step) : core_(std::move(core)), step_(step) {}

  template <class Self>
  void operator()(Self& self, asio::error_code wait_error = {}) {
    switch (state_) {
      case State::Start:
        if constexpr (Step::total_cancellation) self.reset_cancellation_state(asio::enable_total_cancellation());
        attempt(self, true);
        return;
      case State::Waiting:
        if (wait_error) return finish(self, wait_error, 0);
        if (self.get_cancellation_state().cancelled() != asio::cancellation_type::none)
          return finish(self, asio::error::operation_aborted, 0);
        attempt(self, false);
        return;
      case State::Posted: finish(self, result_.ec, result_.bytes); return;
    }
  }

 private:
  enum class State { Start, Waiting, Posted };

  template <class Self>
  void attempt(Self& self, bool first) {
    const StepResult r = step_(*core_);
    auto& socket = core_->socket;
    if (r.want != Want::Nothing) {
      state_ = State::Waiting;
      socket.async_wait(r.want == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                        std::move(self));
      return;
    }
    // Done at once: complete through the executor, never inside the initiating call. As a continuation,
    // so that the thread that started the step completes it once its handler returns, rather than waking
    // another worker that would only find the connection's strand busy.
    if (first) {
      result_ = r;
      state_ = State::Posted;
      asio::defer(socket.get_executor(), std::move(self));
      return;
    }
    finish(self, r.ec, r.bytes);
  }

  template <class Self>
  static void finish(Self& self, asio::error_code ec, std::size_t bytes) {
    if constexpr (Step::with_bytes) {
      self.complete(ec, bytes);
    } else {
      self.complete(ec);
    }
  }

  std::shared_ptr<TlsCore> core_;
  Step step_;
  State state_ = State::Start;
  StepResult result_;
};

// OpenSSL takes one contiguous buffer per call; a read, like a socket's read_some, uses the first non-empty one.
template <class Sequence>
asio::mutable_buffer first_buffer(const Sequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

// A write goes on from one buffer to the next within its step, so a frame's head and payload leave together.
template <class Sequence>
WriteStep write_step(const Sequence& buffers) {
  WriteStep step;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) && step.count < MAX_WRITE_BUFFERS; ++it) {
    asio::const_buffer b(*it);
    if (b.size() != 0) step.buffers[step.count++] = b;
  }
  return step;
}

}  // namespace detail

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = asio::ip::tcp::socket;

  // A client stream over a connected socket. Server name indication carries `server_name` when it is a
  // DNS name; an IP address sends none.
  TlsStream(asio::ip::tcp::socket socket, SharedTlsSettings settings, const ServerName& server_name);
  // A server stream over an accepted socket.
  TlsStream(asio::ip::tcp::socket socket, SharedTlsSettings settings);

  // An empty stream, as a move leaves one; only assignment, is_open and destruction apply to it. It lets
  // results holding a stream be default-constructed, as co_spawn and parallel groups need.
  TlsStream() noexcept = default;
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&& other) noexcept;
  // Closes the socket; outstanding operations complete with operation_aborted.
  ~TlsStream();

  executor_type get_executor() const noexcept { return core_->socket.get_executor(); }
  asio::ip::tcp::socket& socket() noexcept { return core_->socket; }
  lowest_layer_type& lowest_layer() noexcept { return core_->socket; }
  SSL* native_handle() const noexcept { return core_->ssl; }

  // The handshake of the role the stream was made for. Signature void(asio::error_code).
  template <class Token = asio::default_completion_token_t<executor_type>>
  auto async_handshake(Token&& token = Token()) {
    return start<void(asio::error_code)>(detail::HandshakeStep{}, std::forward<Token>(token));
  }

  // Signature void(asio::error_code, std::size_t).
  template <class MutableBufferSequence, class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) {
    return start<void(asio::error_code, std::size_t)>(detail::ReadStep{detail::first_buffer(buffers)},
                                                      std::forward<Token>(token));
  }

  // Signature void(asio::error_code, std::size_t). Nothing is held back: what it reports written has been
  // handed to the socket, so there is no flush.
  template <class ConstBufferSequence, class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) {
    return start<void(asio::error_code, std::size_t)>(detail::write_step(buffers), std::forward<Token>(token));
  }

  // Ends the sending side: sends close_notify and completes, without waiting for the peer's. Reading goes
  // on; an outstanding read is undisturbed. Counts as the write: start it after the last write completed.
  // Signature void(asio::error_code).
  template <class Token = asio::default_completion_token_t<executor_type>>
  auto async_shutdown_send(Token&& token = Token()) {
    return start<void(asio::error_code)>(detail::ShutdownStep{}, std::forward<Token>(token));
  }

  // Closes the socket without close_notify. Idempotent.
  void close() noexcept;
  bool is_open() const noexcept;

  // DER of the first certificate the peer presented; empty when it presented none.
  std::vector<std::uint8_t> peer_cert_der() const;
  // The negotiated protocol, e.g. "TLSv1.3".
  std::string_view protocol_version() const;
  // The ALPN protocol the server selected; empty when none was.
  std::string alpn_protocol() const;

 private:
  template <class Signature, class Step, class Token>
  auto start(Step step, Token&& token) {
    RT_ASSERT_ON_STRAND(core_->socket.get_executor());
    return asio::async_compose<Token, Signature>(detail::TlsOp<Step>(core_, step), token, core_->socket);
  }

  void close_socket() noexcept;

  std::shared_ptr<detail::TlsCore> core_;
};

// Connects to `endpoint` on a socket of `executor` and runs the client handshake. No deadline of its
// own: race it. The pin is the caller's to check before writing anything.
asio::awaitable<base::Result<TlsStream>> connect_tls_client(asio::any_io_executor executor,
                                                            asio::ip::tcp::endpoint endpoint,
                                                            SharedTlsSettings settings, ServerName server_name);

// Accepts one connection from `acceptor` onto a socket of `executor` and runs the server handshake.
// The acceptor must outlive the wait.
asio::awaitable<base::Result<TlsStream>> accept_tls_server(asio::ip::tcp::acceptor& acceptor,
                                                           asio::any_io_executor executor, SharedTlsSettings settings);

}  // namespace tlsid
