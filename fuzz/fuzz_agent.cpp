// Agent connection decoders, one per channel.
#include <cstddef>
#include <cstdint>

#include "proto/agent_msg.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_round_trip(in, proto::encode_control_msg, proto::decode_control_msg);
  check_round_trip(in, proto::encode_command_msg, proto::decode_command_msg);
  check_round_trip(in, proto::encode_file_msg, proto::decode_file_msg);
  check_round_trip(in, proto::encode_video_msg, proto::decode_video_msg);
  check_round_trip(in, proto::encode_input_msg, proto::decode_input_msg);
  check_round_trip(in, proto::encode_clipboard_msg, proto::decode_clipboard_msg);
  return 0;
}
