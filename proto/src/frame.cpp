#include "proto/frame.hpp"

#include <asio/error.hpp>
#include <string>

namespace proto {

std::string_view channel_name(Channel channel) {
  switch (channel) {
    case Channel::Control: return "Control";
    case Channel::Command: return "Command";
    case Channel::Video: return "Video";
    case Channel::Input: return "Input";
    case Channel::File: return "File";
    case Channel::Clipboard: return "Clipboard";
  }
  return "?";
}

std::optional<Channel> channel_from_byte(std::uint8_t byte) {
  if (byte == 3 || byte > 6) return std::nullopt;
  return static_cast<Channel>(byte);
}

std::string FrameError::text() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return "io error: " + e.error.text; }
    std::string operator()(const TooLarge& e) const { return "frame too large: " + std::to_string(e.length); }
    std::string operator()(const UnknownChannel& e) const { return "unknown channel: " + std::to_string(e.byte); }
  };
  return std::visit(Visitor{}, v);
}

base::IoError frame_error_to_io(const FrameError& error) {
  if (const auto* io = std::get_if<FrameError::Io>(&error.v)) return io->error;
  return base::IoError{base::IoKind::InvalidData, error.text()};
}

namespace detail {

std::optional<std::vector<std::uint8_t>> build_frame(Channel channel, std::span<const std::uint8_t> head,
                                                     std::size_t payload_len) {
  if (payload_len > MAX_FRAME) return std::nullopt;
  const std::uint32_t length = static_cast<std::uint32_t>(payload_len + 1);
  std::vector<std::uint8_t> out;
  out.reserve(head.size() + FRAME_HEADER);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.push_back(static_cast<std::uint8_t>(channel));
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

HeaderCheck check_length(std::uint32_t length, std::size_t max) {
  const std::uint64_t limit = std::min<std::uint64_t>(max, MAX_FRAME);
  if (length == 0) {
    return {FrameError{FrameError::Io{base::IoError{base::IoKind::InvalidData, "zero-length frame"}}}, 0};
  }
  if (std::uint64_t{length} > limit + 1) return {FrameError{FrameError::TooLarge{length}}, 0};
  return {std::nullopt, std::size_t{length} - 1};
}

std::optional<FrameError> check_channel(std::uint8_t byte) {
  if (!channel_from_byte(byte)) return FrameError{FrameError::UnknownChannel{byte}};
  return std::nullopt;
}

base::IoError payload_too_large() { return {base::IoKind::InvalidInput, "payload exceeds MAX_FRAME"}; }
base::IoError write_zero() { return {base::IoKind::WriteZero, "failed to write whole buffer"}; }

}  // namespace detail

}  // namespace proto
