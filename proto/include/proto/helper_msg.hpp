#pragma once

// The helper pipe between the agent's screen session and the helper process. Every frame is on Control, in both
// directions. Input events, cursor shapes, monitors and screen reasons are the agent connection's own types, so the
// agent forwards them without conversion.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/agent_msg.hpp"
#include "proto/wire.hpp"

namespace proto {

// What either end of the helper pipe says of a frame it cannot take.
inline constexpr std::string_view HELPER_PIPE_WRONG_CHANNEL = "도우미 파이프에 {} 채널 프레임";  // channel name
inline constexpr std::string_view HELPER_PIPE_BAD_MESSAGE = "도우미 메시지 해석 실패: {}";       // decoder's text

namespace agent_to_helper {
struct Start {  // capture at this rate and watch the clipboard
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  PROTO_RECORD(Start, fps, kbps);
};
struct Stop {
  PROTO_RECORD(Stop);
};
// The helper may send `count` more Packets beyond those already allowed.
struct AddCredits {
  std::uint32_t count = 0;
  PROTO_RECORD(AddCredits, count);
};
struct SetRate {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  PROTO_RECORD(SetRate, fps, kbps);
};
using video::RequestKeyframe;
struct InputEvent {
  InputMsg event;
  PROTO_RECORD(InputEvent, event);
};
// Distinct viewer names in joining order; Alert draws the customer's attention, Quiet does not.
struct ViewersAlert {
  std::vector<std::string> names;
  PROTO_RECORD(ViewersAlert, names);
};
struct ViewersQuiet {
  std::vector<std::string> names;
  PROTO_RECORD(ViewersQuiet, names);
};
struct SetClipboard {
  std::string text;
  PROTO_RECORD(SetClipboard, text);
};
using video::SelectMonitor;  // answered with Monitors in every case
using video::SetPrivacy;
}  // namespace agent_to_helper

struct AgentToHelper
    : std::variant<agent_to_helper::Start, agent_to_helper::Stop, agent_to_helper::AddCredits, agent_to_helper::SetRate,
                   agent_to_helper::RequestKeyframe, agent_to_helper::InputEvent, agent_to_helper::ViewersAlert,
                   agent_to_helper::ViewersQuiet, agent_to_helper::SetClipboard, agent_to_helper::SetPrivacy,
                   agent_to_helper::SelectMonitor> {
  using variant::variant;
};

namespace helper_to_agent {
using video::StreamStart;
// One encoded picture, sent only while credits remain.
struct Packet {
  bool keyframe = false;
  Bytes data;  // H.264 Annex B
  PROTO_RECORD(Packet, keyframe, data);
};
using video::Cursor;
using video::Unavailable;
struct DisconnectAll {
  PROTO_RECORD(DisconnectAll);
};
struct ClipboardText {
  std::string text;
  PROTO_RECORD(ClipboardText, text);
};
// The privacy state now in force, with a notice for the viewers when part of it could not be applied.
struct PrivacyState {
  bool blank = false;
  bool lock = false;
  std::optional<std::string> error;
  PROTO_RECORD(PrivacyState, blank, lock, error);
};
using video::Monitors;
}  // namespace helper_to_agent

struct HelperToAgent
    : std::variant<helper_to_agent::StreamStart, helper_to_agent::Packet, helper_to_agent::Cursor,
                   helper_to_agent::Unavailable, helper_to_agent::DisconnectAll, helper_to_agent::ClipboardText,
                   helper_to_agent::PrivacyState, helper_to_agent::Monitors> {
  using variant::variant;
};

Bytes encode_agent_msg(const AgentToHelper& msg);
[[nodiscard]] std::expected<AgentToHelper, DecodeError> decode_agent_msg(std::span<const std::uint8_t> payload);
Bytes encode_helper_msg(const HelperToAgent& msg);
[[nodiscard]] std::expected<HelperToAgent, DecodeError> decode_helper_msg(std::span<const std::uint8_t> payload);

}  // namespace proto
