#include "proto/link_msg.hpp"

#include "proto/codec.hpp"

namespace proto {

Bytes encode_link_msg(const HostMsg& msg) { return encode_payload(msg); }

std::expected<RelayMsg, DecodeError> decode_link_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<RelayMsg>(payload);
}

Bytes encode_relay_msg(const RelayMsg& msg) { return encode_payload(msg); }

std::expected<HostMsg, DecodeError> decode_host_msg(std::span<const std::uint8_t> payload) {
  return decode_payload<HostMsg>(payload);
}

Bytes encode_voice_payload(std::span<const std::uint8_t> audio) {
  Writer w;
  w.put_varint(audio.size());
  w.put_bytes(audio);
  return w.take();
}

std::expected<Bytes, DecodeError> decode_voice_payload(std::span<const std::uint8_t> payload) {
  return decode_payload<Bytes>(payload);
}

}  // namespace proto
