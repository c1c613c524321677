// Helper pipe decoders, both directions.
#include <cstddef>
#include <cstdint>

#include "proto/helper_msg.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_round_trip(in, proto::encode_agent_msg, proto::decode_agent_msg);
  check_round_trip(in, proto::encode_helper_msg, proto::decode_helper_msg);
  return 0;
}
