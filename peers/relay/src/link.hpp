#pragma once

// One TLS connection of the relay with a single writer: frames queued from anywhere on the relay's thread
// go out whole and in order. A peer that reads too slowly to keep the queue under MAX_BACKLOG bytes is
// closed, rather than let what others send it pile up in the relay.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "proto/frame.hpp"
#include "proto/wire.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"
#include "tlsid/tls_stream.hpp"

namespace peers::relay_detail {

// The log target of everything the relay does.
inline constexpr std::string_view LOG = "peers::relay";

class Link : public std::enable_shared_from_this<Link> {
 public:
  static constexpr std::size_t MAX_BACKLOG = 1 << 20;

  // Starts the writer. `linger` bounds how long a finished link waits for the peer to close.
  static std::shared_ptr<Link> start(std::shared_ptr<tlsid::TlsStream> stream, std::chrono::milliseconds linger);

  tlsid::TlsStream& stream() { return *stream_; }

  // False once the link is closed or finishing; the frame is then dropped. Closes the link when the frame
  // would take the queue past MAX_BACKLOG.
  bool send(proto::Channel channel, proto::Bytes payload);
  // After what is queued: close_notify, then close when the peer has gone or `linger` has passed.
  void finish();
  // At once. Idempotent.
  void close();
  // For a reader that has seen the peer go: closes, unless a last message is still on its way out.
  void end();

  bool is_closed() const { return closed_.is_cancelled(); }
  // Cancelled when the link closes.
  const rt::CancellationToken& closed_token() const { return closed_; }

 private:
  struct Out {
    proto::Channel channel = proto::Channel::Control;
    proto::Bytes payload;
    bool finish = false;
  };
  using Queue = rt::AsyncQueue<Out>;

  Link(std::shared_ptr<tlsid::TlsStream> stream, Queue::Sender out, std::chrono::milliseconds linger);
  static asio::awaitable<void> write_loop(std::shared_ptr<Link> self, Queue::Receiver rx);

  std::shared_ptr<tlsid::TlsStream> stream_;
  Queue::Sender out_;
  std::chrono::milliseconds linger_;
  rt::CancellationToken closed_;
  bool finishing_ = false;
  bool flushed_ = false;     // the last frame and close_notify are out
  std::size_t backlog_ = 0;  // payload bytes queued and not yet written
};

}  // namespace peers::relay_detail
