// Relay link decoders, both directions.
#include <cstddef>
#include <cstdint>

#include "proto/link_msg.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_round_trip(in, proto::encode_relay_msg, proto::decode_link_msg);
  check_round_trip(in, proto::encode_link_msg, proto::decode_host_msg);
  check_round_trip(
      in, [](const proto::Bytes& audio) { return proto::encode_voice_payload(audio); }, proto::decode_voice_payload);
  return 0;
}
