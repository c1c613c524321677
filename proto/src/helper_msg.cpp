#include "proto/helper_msg.hpp"

#include "proto/codec.hpp"

namespace proto {

Bytes encode_agent_msg(const AgentToHelper& msg) { return encode_payload(msg); }

std::expected<AgentToHelper, DecodeError> decode_agent_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<AgentToHelper>(payload);
}

Bytes encode_helper_msg(const HelperToAgent& msg) { return encode_payload(msg); }

std::expected<HelperToAgent, DecodeError> decode_helper_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<HelperToAgent>(payload);
}

}  // namespace proto
