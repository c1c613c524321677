// The viewer protocol's bytes, as peers/relay/README.md lists its messages.

#include <gtest/gtest.h>

#include "message_checks.hpp"
#include "peers/viewer_link.hpp"

namespace peers::test {
namespace {

using namespace msgcheck;

AttachKey key_from(std::uint8_t first) {
  AttachKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

TEST(ViewerProtocol, Encodings) {
  const EncodeCase cases[] = {
      {"Connect number", encode_viewer_msg(vmsg::Connect{target::Number{"123"}, "Kim"}),
       "00 00 03 31 32 33 03 4B 69 6D"},
      {"Connect device", encode_viewer_msg(vmsg::Connect{target::Device{"d1"}, ""}), "00 01 02 64 31 00"},
      {"Attach", encode_viewer_msg(vmsg::Attach{key_from(0)}), "01 " + seq(0, 32)},
      {"Manage", encode_viewer_msg(vmsg::Manage{}), "02"},
      {"Chat", encode_viewer_msg(vmsg::Chat{"네"}), "03 03 EB 84 A4"},
      {"Sound Call", encode_viewer_msg(vmsg::Sound{proto::VoiceMode::Call}), "04 02"},
      {"Elevate", encode_viewer_msg(vmsg::Elevate{}), "05"},
      {"PrepareRestart", encode_viewer_msg(vmsg::PrepareRestart{}), "06"},
      {"RegisterRequest", encode_viewer_msg(vmsg::RegisterRequest{"ab", "c"}), "07 02 61 62 01 63"},
      {"Leave", encode_viewer_msg(vmsg::Leave{}), "08"},
      {"IssueSetupCode", encode_viewer_msg(vmsg::IssueSetupCode{}), "09"},
      {"WakeOnLan", encode_viewer_msg(vmsg::WakeOnLan{"d", {1, 2, 3, 4, 5, 6}}), "0A 01 64 01 02 03 04 05 06"},
      {"Denied NoAnswer", encode_relay_event(vev::Denied{DenyReason::NoAnswer}), "00 01"},
      {"Notice", encode_relay_event(vev::Notice{"x"}), "01 01 78"},
      {"Chat event", encode_relay_event(vev::Chat{""}), "02 00"},
      {"Gone", encode_relay_event(vev::Gone{}), "03"},
      {"Bridged", encode_relay_event(vev::Bridged{"u", "p", "F", key_from(0x10)}),
       "04 01 75 01 70 01 46 " + seq(0x10, 32)},
      {"VoiceOpened", encode_relay_event(vev::VoiceOpened{key_from(0x40)}), "05 " + seq(0x40, 32)},
      {"VoiceEnded", encode_relay_event(vev::VoiceEnded{}), "06"},
      {"SetupCode", encode_relay_event(vev::SetupCode{"c"}), "07 01 63"},
      {"Done false", encode_relay_event(vev::Done{false}), "08 00"},
  };
  check_encodings(cases);
}

TEST(ViewerProtocol, RoundTripsCoverEveryMessage) {
  check_round_trips<ViewerMsg>({vmsg::Connect{target::Device{"dev-1"}, "박"}, vmsg::Attach{key_from(1)}, vmsg::Manage{},
                                vmsg::Chat{"안녕"}, vmsg::Sound{proto::VoiceMode::Listen}, vmsg::Elevate{},
                                vmsg::PrepareRestart{}, vmsg::RegisterRequest{"abcdefghjkmn", ""}, vmsg::Leave{},
                                vmsg::IssueSetupCode{}, vmsg::WakeOnLan{"dev-1", {2, 0, 0, 0, 0, 1}}},
                               &encode_viewer_msg, &decode_viewer_msg);
  check_round_trips<RelayEvent>(
      {vev::Denied{DenyReason::Unknown}, vev::Notice{"잠시만요"}, vev::Chat{"네"}, vev::Gone{},
       vev::Bridged{"Kim", std::string(64, '7'), "AB:CD", key_from(2)}, vev::VoiceOpened{key_from(3)},
       vev::VoiceEnded{}, vev::SetupCode{"abcdefghjkmn"}, vev::Done{true}},
      &encode_relay_event, &decode_relay_event);
  check_enum<DenyReason>(wire_count(DenyReason{}));
}

TEST(ViewerProtocol, Decodes) {
  const FailCase cases[] = {
      {"ViewerMsg 11", error_of(decode_viewer_msg(bytes("0B"))), DecodeError::UnknownVariant},
      {"RelayEvent 9", error_of(decode_relay_event(bytes("09"))), DecodeError::UnknownVariant},
      {"Target 2", error_of(decode_viewer_msg(bytes("00 02 00 00"))), DecodeError::UnknownVariant},
      {"Manage + 1", error_of(decode_viewer_msg(bytes("02 00"))), DecodeError::TrailingBytes},
      {"Attach short key", error_of(decode_viewer_msg(bytes("01 " + seq(0, 31)))), DecodeError::EndOfInput},
      {"Chat bad text", error_of(decode_viewer_msg(bytes("03 01 80"))), DecodeError::InvalidUtf8},
      {"Denied reason 3", error_of(decode_relay_event(bytes("00 03"))), DecodeError::UnknownVariant},
  };
  check_failures(cases);
}

}  // namespace
}  // namespace peers::test
