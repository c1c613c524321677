#include "peers/viewer_link.hpp"

#include "proto/codec.hpp"

namespace peers {

std::string_view deny_reason_text(DenyReason reason) {
  switch (reason) {
    case DenyReason::Refused: return "the PC refused the request";
    case DenyReason::NoAnswer: return "nobody answered the request in time";
    case DenyReason::Unknown: return "no such PC is waiting";
  }
  return "denied";
}

proto::Bytes encode_viewer_msg(const ViewerMsg& msg) { return proto::encode_payload(msg); }

std::expected<ViewerMsg, proto::DecodeError> decode_viewer_msg(std::span<const std::uint8_t> payload) {
  return proto::decode_payload<ViewerMsg>(payload);
}

proto::Bytes encode_relay_event(const RelayEvent& event) { return proto::encode_payload(event); }

std::expected<RelayEvent, proto::DecodeError> decode_relay_event(std::span<const std::uint8_t> payload) {
  return proto::decode_payload<RelayEvent>(payload);
}

}  // namespace peers
