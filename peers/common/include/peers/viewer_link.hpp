#pragma once

// The viewer side of the stand-in relay: a protocol of our own, spoken on the relay's port under its own
// ALPN name, in the same payload encoding and framing as the relay link (one message per Control frame of
// at most LINK_MAX_FRAME bytes). peers/relay/README.md describes the exchanges.
//
// A viewer opens one TLS connection per request and names its purpose in the first message:
//   Connect  a request to one host; then viewer actions in, relay events out
//   Attach   a bridge or voice stream announced by a Bridged or VoiceOpened event
//   Manage   relay-side actions (setup codes, Wake-on-LAN)

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/link_msg.hpp"
#include "proto/wire.hpp"

namespace peers {

inline constexpr std::string_view HOST_ALPN = "vantreska/1";
inline constexpr std::string_view VIEWER_ALPN = "vantreska-viewer/1";

// A single-use key with which a viewer claims a bridge or voice stream the relay holds for it.
using AttachKey = std::array<std::uint8_t, 32>;

namespace target {
struct Number {  // a waiting PC's support number, nine digits
  std::string number;
  PROTO_RECORD(Number, number);
};
struct Device {  // a registered PC's device id
  std::string id;
  PROTO_RECORD(Device, id);
};
}  // namespace target

struct Target : std::variant<target::Number, target::Device> {
  using variant::variant;
};

// Viewer to relay.
namespace vmsg {
struct Connect {
  Target target;
  std::string name;  // the display name the host shows
  PROTO_RECORD(Connect, target, name);
};
struct Attach {
  AttachKey key{};
  PROTO_RECORD(Attach, key);
};
struct Manage {
  PROTO_RECORD(Manage);
};
struct Chat {
  std::string text;
  PROTO_RECORD(Chat, text);
};
struct Sound {
  proto::VoiceMode mode = proto::VoiceMode::Stop;
  PROTO_RECORD(Sound, mode);
};
struct Elevate {
  PROTO_RECORD(Elevate);
};
struct PrepareRestart {
  PROTO_RECORD(PrepareRestart);
};
struct RegisterRequest {
  std::string code;
  std::string second;
  PROTO_RECORD(RegisterRequest, code, second);
};
struct Leave {
  PROTO_RECORD(Leave);
};
struct IssueSetupCode {
  PROTO_RECORD(IssueSetupCode);
};
struct WakeOnLan {
  std::string device;  // the registered PC that sends the packet
  proto::MacAddress mac{};
  PROTO_RECORD(WakeOnLan, device, mac);
};
}  // namespace vmsg

struct ViewerMsg
    : std::variant<vmsg::Connect, vmsg::Attach, vmsg::Manage, vmsg::Chat, vmsg::Sound, vmsg::Elevate,
                   vmsg::PrepareRestart, vmsg::RegisterRequest, vmsg::Leave, vmsg::IssueSetupCode, vmsg::WakeOnLan> {
  using variant::variant;
};

// Why a request ended before it was bridged.
enum class DenyReason : std::uint32_t {
  Refused,   // the host said no (Deny)
  NoAnswer,  // nobody answered in time
  Unknown,   // no such number or device
};
constexpr std::uint32_t wire_count(DenyReason) { return 3; }
std::string_view deny_reason_text(DenyReason reason);

// Relay to viewer.
namespace vev {
struct Denied {
  DenyReason reason = DenyReason::Refused;
  PROTO_RECORD(Denied, reason);
};
struct Notice {
  std::string text;
  PROTO_RECORD(Notice, text);
};
struct Chat {
  std::string text;
  PROTO_RECORD(Chat, text);
};
struct Gone {  // the session ended on the host's side; the relay closes the connection after this
  PROTO_RECORD(Gone);
};
// The host bridged the request: the agent account and the agent certificate's fingerprint, and the key
// with which to attach to the raw byte stream towards the agent.
struct Bridged {
  std::string user;
  std::string password;
  std::string fingerprint;
  AttachKey key{};
  PROTO_RECORD(Bridged, user, password, fingerprint, key);
};
struct VoiceOpened {  // the host opened its voice connection; attach to carry audio frames
  AttachKey key{};
  PROTO_RECORD(VoiceOpened, key);
};
struct VoiceEnded {
  PROTO_RECORD(VoiceEnded);
};
struct SetupCode {
  std::string code;
  PROTO_RECORD(SetupCode, code);
};
struct Done {  // the answer to a relay-side action without a value
  bool ok = false;
  PROTO_RECORD(Done, ok);
};
}  // namespace vev

struct RelayEvent : std::variant<vev::Denied, vev::Notice, vev::Chat, vev::Gone, vev::Bridged, vev::VoiceOpened,
                                 vev::VoiceEnded, vev::SetupCode, vev::Done> {
  using variant::variant;
};

proto::Bytes encode_viewer_msg(const ViewerMsg& msg);
std::expected<ViewerMsg, proto::DecodeError> decode_viewer_msg(std::span<const std::uint8_t> payload);
proto::Bytes encode_relay_event(const RelayEvent& event);
std::expected<RelayEvent, proto::DecodeError> decode_relay_event(std::span<const std::uint8_t> payload);

}  // namespace peers
