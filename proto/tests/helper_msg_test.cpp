#include "proto/helper_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_checks.hpp"

namespace {

using namespace msgcheck;
using namespace proto;

TEST(AgentToHelper, Encodings) {
  const EncodeCase cases[] = {
      {"Start", encode_agent_msg(agent_to_helper::Start{30, 4000}), "00 1E A0 1F"},
      {"AddCredits", encode_agent_msg(agent_to_helper::AddCredits{4}), "02 04"},
      {"Stop", encode_agent_msg(agent_to_helper::Stop{}), "01"},
      {"RequestKeyframe", encode_agent_msg(agent_to_helper::RequestKeyframe{}), "04"},
      {"InputEvent Key", encode_agent_msg(agent_to_helper::InputEvent{input::Key{0x1E, false, 0x41, true}}),
       "05 03 1E 00 41 01"},
      {"ViewersAlert", encode_agent_msg(agent_to_helper::ViewersAlert{{"a", "bc"}}), "06 02 01 61 02 62 63"},
      {"ViewersQuiet empty", encode_agent_msg(agent_to_helper::ViewersQuiet{}), "07 00"},
      {"SelectMonitor 0", encode_agent_msg(agent_to_helper::SelectMonitor{0}), "0A 01 00"},
      {"SelectMonitor none", encode_agent_msg(agent_to_helper::SelectMonitor{}), "0A 00"},
      // Derived.
      {"SetRate", encode_agent_msg(agent_to_helper::SetRate{15, 300}), "03 0F AC 02"},
      {"SetPrivacy", encode_agent_msg(agent_to_helper::SetPrivacy{true, true}), "09 01 01"},
  };
  check_encodings(cases);

  const FailCase failures[] = {
      {"AgentToHelper 11", error_of(decode_agent_msg(bytes("0B"))), DecodeError::UnknownVariant},
      // Derived: nested indexes keep their own bounds.
      {"InputEvent 6", error_of(decode_agent_msg(bytes("05 06"))), DecodeError::UnknownVariant},
      {"InputEvent button 5", error_of(decode_agent_msg(bytes("05 01 05 01"))), DecodeError::UnknownVariant},
      {"ViewersAlert bad name", error_of(decode_agent_msg(bytes("06 01 01 C0"))), DecodeError::InvalidUtf8},
      {"SelectMonitor tag 2", error_of(decode_agent_msg(bytes("0A 02"))), DecodeError::InvalidOptionTag},
  };
  check_failures(failures);
}

TEST(HelperToAgent, Encodings) {
  const EncodeCase cases[] = {
      {"Packet", encode_helper_msg(helper_to_agent::Packet{true, {0, 0, 0, 1}}), "01 01 04 00 00 00 01"},
      {"PrivacyState", encode_helper_msg(helper_to_agent::PrivacyState{true, false, std::nullopt}), "06 01 00 00"},
      {"DisconnectAll", encode_helper_msg(helper_to_agent::DisconnectAll{}), "04"},
      // Derived: the shared records are written as on the agent connection.
      {"PrivacyState error", encode_helper_msg(helper_to_agent::PrivacyState{false, false, "x"}), "06 00 00 01 01 78"},
      {"Cursor", encode_helper_msg(helper_to_agent::Cursor{-1, 2, true, std::nullopt}), "02 01 04 01 00"},
      {"Monitors", encode_helper_msg(helper_to_agent::Monitors{{MonitorInfo{2560, 1440, true}}, 0}),
       "07 01 80 14 A0 0B 01 00"},
      {"Unavailable", encode_helper_msg(helper_to_agent::Unavailable{ScreenUnavailable::NoEncoder, "x"}),
       "03 02 01 78"},
  };
  check_encodings(cases);

  const FailCase failures[] = {
      {"PrivacyState option 2", error_of(decode_helper_msg(bytes("06 01 00 02"))), DecodeError::InvalidOptionTag},
      {"HelperToAgent 8", error_of(decode_helper_msg(bytes("08"))), DecodeError::UnknownVariant},
      // Derived.
      {"Unavailable reason 5", error_of(decode_helper_msg(bytes("03 05 00"))), DecodeError::UnknownVariant},
      {"Packet keyframe 2", error_of(decode_helper_msg(bytes("01 02 00"))), DecodeError::InvalidBool},
  };
  check_failures(failures);
}

TEST(HelperMsg, RoundTrips) {
  check_round_trips<AgentToHelper>(
      {agent_to_helper::Start{30, 4000}, agent_to_helper::Stop{}, agent_to_helper::AddCredits{4},
       agent_to_helper::SetRate{10, 1000}, agent_to_helper::RequestKeyframe{},
       agent_to_helper::InputEvent{input::MouseMove{100, 200}},
       agent_to_helper::InputEvent{input::MouseButton{PointerButton::Right, true}},
       agent_to_helper::InputEvent{input::Wheel{120, false}},
       agent_to_helper::InputEvent{input::Key{0x1D, true, 0x11, false}},
       agent_to_helper::InputEvent{input::ReleaseAll{}}, agent_to_helper::InputEvent{input::CtrlAltDel{}},
       agent_to_helper::ViewersAlert{{"담당자", "kim"}}, agent_to_helper::ViewersQuiet{{"kim"}},
       agent_to_helper::SetClipboard{"clip"}, agent_to_helper::SetPrivacy{true, false},
       agent_to_helper::SelectMonitor{2}},
      &encode_agent_msg, &decode_agent_msg);
  check_round_trips<HelperToAgent>(
      {helper_to_agent::StreamStart{1280, 720, "x264"}, helper_to_agent::Packet{false, {9}},
       helper_to_agent::Cursor{3, 4, true, CursorShape{2, 1, 1, 0, Bytes(8, 0x80)}},
       helper_to_agent::Unavailable{ScreenUnavailable::SessionChanging, "changing"}, helper_to_agent::DisconnectAll{},
       helper_to_agent::ClipboardText{"붙여넣기"}, helper_to_agent::PrivacyState{true, true, "입력을 막지 못함"},
       helper_to_agent::Monitors{{MonitorInfo{800, 600, false}}, 0}},
      &encode_helper_msg, &decode_helper_msg);
}

TEST(HelperMsg, ForwardsToViewersUnchanged) {
  // The helper's cursor is the viewer's cursor: the agent wraps it and the bytes after the index agree.
  const helper_to_agent::Cursor cursor{-1, 2, true, CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}};
  const Bytes from_helper = encode_helper_msg(cursor);
  const Bytes to_viewer = encode_video_msg(cursor);
  EXPECT_EQ(hex(std::span(from_helper).subspan(1)), hex(std::span(to_viewer).subspan(1)));
}

}  // namespace
