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

namespace {
const std::uint32_t CHUNK_INDEX = static_cast<std::uint32_t>(FileMsg(file::Chunk{}).index());
}  // namespace

Bytes file_chunk_head(std::uint32_t id, std::size_t size) {
  Writer w;
  w.put_varint(CHUNK_INDEX);
  write_value(w, id);
  w.put_varint(size);
  return w.take();
}

std::optional<ChunkAt> find_file_chunk(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  std::uint32_t index = 0;
  if (!r.get_index(index, std::variant_size_v<FileMsg::variant>) || index != CHUNK_INDEX) return std::nullopt;
  ChunkAt at;
  std::uint64_t count = 0;
  if (!read_value(r, at.id) || !r.get_varint(count, U64_LIMIT) || count != r.remaining()) return std::nullopt;
  at.data_at = payload.size() - r.remaining();
  return at;
}

Bytes encode_video_msg(const VideoMsg& msg) { return encode_payload(msg); }

namespace {
const std::uint32_t VIDEO_FRAME_INDEX = static_cast<std::uint32_t>(VideoMsg(video::VideoFrame{}).index());
}  // namespace

Bytes encode_video_frame(std::uint32_t seq, bool keyframe, std::span<const std::uint8_t> data) {
  Writer w;
  w.put_varint(VIDEO_FRAME_INDEX);
  write_value(w, seq);
  write_value(w, keyframe);
  w.put_varint(data.size());
  auto out = w.take();
  out.reserve(out.size() + data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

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
