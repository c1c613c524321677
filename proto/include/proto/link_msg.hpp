#pragma once

// The relay link: the host sends HostMsg, the relay sends RelayMsg, each as one Control frame. The first message
// decides the kind of connection: Hello (control or registration), Bridge (then raw bytes) or Voice (then audio
// frames).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "proto/wire.hpp"

namespace proto {

inline constexpr std::uint16_t LINK_VERSION = 2;

// Names one viewer's request on the relay; opaque, compared byte for byte.
using ViewerId = std::array<std::uint8_t, 16>;
using MacAddress = std::array<std::uint8_t, 6>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The support number and the relay's secret for it, with which a restarted host gets the same number back.
struct ResumeTicket {
  std::string number;
  Bytes32 token{};
  PROTO_RECORD(ResumeTicket, number, token);
};

struct SystemInfo {
  std::string computer;
  std::string os;
  std::string user;
  bool elevated = false;
  std::optional<MacAddress> mac;  // of the interface that routes towards the relay
  PROTO_RECORD(SystemInfo, computer, os, user, elevated, mac);
};

namespace role {
struct Attended {  // window mode
  std::optional<std::string> invite_code;
  std::optional<ResumeTicket> resume;
  PROTO_RECORD(Attended, invite_code, resume);
};
struct Registered {  // service mode, with the device record's identity
  std::string id;
  Bytes32 secret{};
  PROTO_RECORD(Registered, id, secret);
};
struct Register {  // a registration connection with a one-time code
  std::string code;
  PROTO_RECORD(Register, code);
};
}  // namespace role

struct HostRole : std::variant<role::Attended, role::Registered, role::Register> {
  using variant::variant;
};

enum class VoiceMode : std::uint32_t { Stop, Listen, Call };
constexpr std::uint32_t wire_count(VoiceMode) { return 3; }

namespace host {
struct Hello {
  std::uint16_t version = LINK_VERSION;
  HostRole role;
  SystemInfo info;
  PROTO_RECORD(Hello, version, role, info);
};
struct Pong {
  PROTO_RECORD(Pong);
};
struct Deny {
  ViewerId viewer{};
  PROTO_RECORD(Deny, viewer);
};
// The agent account made for this viewer and the agent certificate's fingerprint.
struct Bridge {
  ViewerId viewer{};
  std::string user;
  std::string password;
  std::string fingerprint;
  PROTO_RECORD(Bridge, viewer, user, password, fingerprint);
};
struct Voice {
  ViewerId viewer{};
  PROTO_RECORD(Voice, viewer);
};
struct Chat {
  ViewerId viewer{};
  std::string text;
  PROTO_RECORD(Chat, viewer, text);
};
struct Notice {
  ViewerId viewer{};
  std::string text;
  PROTO_RECORD(Notice, viewer, text);
};
}  // namespace host

struct HostMsg
    : std::variant<host::Hello, host::Pong, host::Deny, host::Bridge, host::Voice, host::Chat, host::Notice> {
  using variant::variant;
};

namespace relay {
struct Assigned {
  std::string number;
  Bytes32 token{};
  std::string label;
  PROTO_RECORD(Assigned, number, token, label);
};
struct Outdated {
  PROTO_RECORD(Outdated);
};
struct Busy {
  PROTO_RECORD(Busy);
};
struct Revoked {
  PROTO_RECORD(Revoked);
};
struct DeviceRegistered {
  std::string id;
  Bytes32 secret{};
  PROTO_RECORD(DeviceRegistered, id, secret);
};
struct Ping {
  PROTO_RECORD(Ping);
};
struct ConnectRequest {
  ViewerId viewer{};
  std::string name;
  PROTO_RECORD(ConnectRequest, viewer, name);
};
struct ViewerGone {
  ViewerId viewer{};
  PROTO_RECORD(ViewerGone, viewer);
};
struct Chat {
  ViewerId viewer{};
  std::string name;
  std::string text;
  PROTO_RECORD(Chat, viewer, name, text);
};
struct Sound {
  ViewerId viewer{};
  VoiceMode mode = VoiceMode::Stop;
  PROTO_RECORD(Sound, viewer, mode);
};
struct Elevate {
  ViewerId viewer{};
  PROTO_RECORD(Elevate, viewer);
};
struct PrepareRestart {
  ViewerId viewer{};
  PROTO_RECORD(PrepareRestart, viewer);
};
struct RegisterRequest {
  ViewerId viewer{};
  std::string code;
  std::string second;  // carried on the wire, unused by the host
  PROTO_RECORD(RegisterRequest, viewer, code, second);
};
struct WakeOnLan {
  MacAddress mac{};
  PROTO_RECORD(WakeOnLan, mac);
};
}  // namespace relay

struct RelayMsg : std::variant<relay::Assigned, relay::Outdated, relay::Busy, relay::Revoked, relay::DeviceRegistered,
                               relay::Ping, relay::ConnectRequest, relay::ViewerGone, relay::Chat, relay::Sound,
                               relay::Elevate, relay::PrepareRestart, relay::RegisterRequest, relay::WakeOnLan> {
  using variant::variant;
};

// The host's side of the link.
Bytes encode_link_msg(const HostMsg& msg);
[[nodiscard]] std::expected<RelayMsg, DecodeError> decode_link_msg(std::span<const std::uint8_t> payload);

// The relay's side, for the stand-in relay.
Bytes encode_relay_msg(const RelayMsg& msg);
[[nodiscard]] std::expected<HostMsg, DecodeError> decode_host_msg(std::span<const std::uint8_t> payload);

// A voice connection's frame after Voice: one byte list of PCM samples (s16le, mono, 24 kHz).
Bytes encode_voice_payload(std::span<const std::uint8_t> audio);
[[nodiscard]] std::expected<Bytes, DecodeError> decode_voice_payload(std::span<const std::uint8_t> payload);

}  // namespace proto
