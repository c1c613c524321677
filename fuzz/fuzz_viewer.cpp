// The stand-in relay's viewer protocol, both directions.
#include <cstddef>
#include <cstdint>

#include "peers/viewer_link.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_round_trip(in, peers::encode_viewer_msg, peers::decode_viewer_msg);
  check_round_trip(in, peers::encode_relay_event, peers::decode_relay_event);
  return 0;
}
