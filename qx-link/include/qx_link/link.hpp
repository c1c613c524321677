#pragma once

// Frames of the relay link: every frame is on Control, carries exactly one message and is at most
// LINK_MAX_FRAME bytes. The host reads RelayMsg and writes HostMsg; the stand-in relay uses the reverse pair.

#include <asio/awaitable.hpp>
#include <expected>
#include <span>

#include "base/io_error.hpp"
#include "proto/frame.hpp"
#include "proto/link_msg.hpp"

namespace qx_link {

inline constexpr std::string_view OTHER_CHANNEL = "다른 채널";

// The one message of a frame read by the relay link, or by the viewer protocol of the stand-in relay,
// which is framed the same way: on Control, decoded whole. Every failure is InvalidData: the stream's own
// kind is not kept.
template <class Msg>
[[nodiscard]] base::Result<Msg> decode_link_frame(
    std::expected<proto::Frame, proto::FrameError> frame,
    std::expected<Msg, proto::DecodeError> (*decode)(std::span<const std::uint8_t>)) {
  if (!frame) return base::io_fail(base::IoKind::InvalidData, frame.error().text());
  if (frame->channel != proto::Channel::Control) {
    return base::io_fail(base::IoKind::InvalidData, std::string(OTHER_CHANNEL));
  }
  auto msg = decode(frame->payload);
  if (!msg) return base::io_fail(base::IoKind::InvalidData, std::string(proto::decode_error_text(msg.error())));
  return std::move(*msg);
}

template <class Stream>
asio::awaitable<base::Result<proto::RelayMsg>> read_relay_msg(Stream& stream) {
  auto frame = co_await proto::read_frame(stream, proto::LINK_MAX_FRAME);
  co_return decode_link_frame<proto::RelayMsg>(std::move(frame), &proto::decode_link_msg);
}

template <class Stream>
asio::awaitable<base::Result<void>> write_link_frame(Stream& stream, const proto::HostMsg& msg) {
  const auto payload = proto::encode_link_msg(msg);
  co_return co_await proto::write_frame(stream, proto::Channel::Control, payload);
}

// The relay's side.
template <class Stream>
asio::awaitable<base::Result<proto::HostMsg>> read_host_msg(Stream& stream) {
  auto frame = co_await proto::read_frame(stream, proto::LINK_MAX_FRAME);
  co_return decode_link_frame<proto::HostMsg>(std::move(frame), &proto::decode_host_msg);
}

template <class Stream>
asio::awaitable<base::Result<void>> write_relay_frame(Stream& stream, const proto::RelayMsg& msg) {
  const auto payload = proto::encode_relay_msg(msg);
  co_return co_await proto::write_frame(stream, proto::Channel::Control, payload);
}

}  // namespace qx_link
