#include "proto/agent_msg.hpp"

#include "proto/codec.hpp"

namespace proto {

std::string_view screen_unavailable_name(ScreenUnavailable reason) {
  switch (reason) {
    case ScreenUnavailable::NoSession: return "NoSession";
    case ScreenUnavailable::NoDisplay: return "NoDisplay";
    case ScreenUnavailable::NoEncoder: return "NoEncoder";
    case ScreenUnavailable::SessionChanging: return "SessionChanging";
    case ScreenUnavailable::HelperFailed: return "HelperFailed";
  }
  return {};
}

Bytes encode_control_msg(const ControlMsg& msg) { return encode_payload(msg); }

std::expected<ControlMsg, DecodeError> decode_control_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<ControlMsg>(payload);
}

Bytes encode_command_msg(const CommandMsg& msg) { return encode_payload(msg); }

std::expected<CommandMsg, DecodeError> decode_command_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<CommandMsg>(payload);
}

Bytes encode_file_msg(const FileMsg& msg) { return encode_payload(msg); }

std::expected<FileMsg, DecodeError> decode_file_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<FileMsg>(payload);
}

Bytes encode_video_msg(const VideoMsg& msg) { return encode_payload(msg); }

std::expected<VideoMsg, DecodeError> decode_video_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<VideoMsg>(payload);
}

Bytes encode_input_msg(const InputMsg& msg) { return encode_payload(msg); }

std::expected<InputMsg, DecodeError> decode_input_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<InputMsg>(payload);
}

Bytes encode_clipboard_msg(const ClipboardMsg& msg) { return encode_payload(msg); }

std::expected<ClipboardMsg, DecodeError> decode_clipboard_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<ClipboardMsg>(payload);
}

}  // namespace proto
