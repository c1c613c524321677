#pragma once

// The reading side of a TLS stream for the frame reader. A peer that drops TCP without close_notify has
// still ended the stream as far as a viewer connection cares (the bridge closes it that way), so that
// ending reads as end of stream, the same as close_notify.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <cstddef>
#include <system_error>

#include "tlsid/tls_stream.hpp"

namespace agent::detail {

class ReadSide {
 public:
  using executor_type = tlsid::TlsStream::executor_type;

  explicit ReadSide(tlsid::TlsStream& stream) : stream_(&stream) {}

  executor_type get_executor() const noexcept { return stream_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [](auto handler, tlsid::TlsStream* stream, MutableBufferSequence b) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, stream->get_executor());
          stream->async_read_some(
              b, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [h = std::move(handler)](std::error_code ec, std::size_t n) mutable {
                       if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
                       std::move(h)(ec, n);
                     })));
        },
        token, stream_, buffers);
  }

 private:
  tlsid::TlsStream* stream_;
};

}  // namespace agent::detail
