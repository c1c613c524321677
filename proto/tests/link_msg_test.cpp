#include "proto/link_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_checks.hpp"

namespace {

using namespace msgcheck;
using namespace proto;

ViewerId viewer(std::uint8_t fill) {
  ViewerId id;
  id.fill(fill);
  return id;
}

Bytes32 bytes32(std::uint8_t first) {
  Bytes32 b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

TEST(LinkMsg, Encodings) {
  const EncodeCase cases[] = {
      {"Pong", encode_link_msg(host::Pong{}), "01"},
      {"Deny", encode_link_msg(host::Deny{viewer(0x5A)}), "02 " + rep(0x5A, 16)},
      {"SystemInfo without mac", encode_payload(SystemInfo{"a", "b", "c", false, std::nullopt}),
       "01 61 01 62 01 63 00 00"},
      {"SystemInfo with mac", encode_payload(SystemInfo{"", "", "", false, MacAddress{1, 2, 3, 4, 5, 6}}),
       "00 00 00 00 01 01 02 03 04 05 06"},
      // Derived vectors.
      {"Hello attended", encode_link_msg(host::Hello{LINK_VERSION, role::Attended{}, {"pc", "os", "me", false, {}}}),
       "00 02 00 00 00 02 70 63 02 6F 73 02 6D 65 00 00"},
      {"Hello registered",
       encode_link_msg(host::Hello{LINK_VERSION,
                                   role::Registered{"d1", bytes32(0)},
                                   {"", "", "", true, MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}),
       "00 02 01 02 64 31 " + seq(0, 32) + " 00 00 00 01 01 00 11 22 33 44 55"},
      {"Hello register", encode_link_msg(host::Hello{LINK_VERSION, role::Register{"abcdefghjkmn"}, {}}),
       "00 02 02 0C 61 62 63 64 65 66 67 68 6A 6B 6D 6E 00 00 00 00 00"},
      {"Hello attended with invite and ticket",
       encode_link_msg(host::Hello{LINK_VERSION, role::Attended{"x", ResumeTicket{"1", bytes32(0x20)}}, {}}),
       "00 02 00 01 01 78 01 01 31 " + seq(0x20, 32) + " 00 00 00 00 00"},
      {"Bridge", encode_link_msg(host::Bridge{viewer(0xAA), "u", "p", "F"}),
       "03 " + rep(0xAA, 16) + " 01 75 01 70 01 46"},
      {"Assigned", encode_relay_msg(relay::Assigned{"123456789", Bytes32{}, "L"}),
       "00 09 31 32 33 34 35 36 37 38 39 " + rep(0, 32) + " 01 4C"},
      {"Sound call", encode_relay_msg(relay::Sound{viewer(1), VoiceMode::Call}), "09 " + rep(1, 16) + " 02"},
      {"WakeOnLan", encode_relay_msg(relay::WakeOnLan{MacAddress{1, 2, 3, 4, 5, 6}}), "0D 01 02 03 04 05 06"},
      {"Ping", encode_relay_msg(relay::Ping{}), "05"},
  };
  check_encodings(cases);
}

TEST(LinkMsg, Assigned) {
  // Derived: Assigned{"123456789", BB×32, "L"}.
  Bytes32 token;
  token.fill(0xBB);
  const auto msg = decode_link_msg(bytes("00 09 31 32 33 34 35 36 37 38 39 " + rep(0xBB, 32) + " 01 4C"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE((std::get<relay::Assigned>(*msg) == relay::Assigned{"123456789", token, "L"}));
}

TEST(LinkMsg, DecodeFailures) {
  const std::string id = rep(0x01, 16);
  const FailCase cases[] = {
      {"RelayMsg 14", error_of(decode_link_msg(bytes("0E"))), DecodeError::UnknownVariant},
      {"Sound mode 3", error_of(decode_link_msg(bytes("09 " + id + " 03"))), DecodeError::UnknownVariant},
      {"WakeOnLan 5 bytes", error_of(decode_link_msg(bytes("0D 01 02 03 04 05"))), DecodeError::EndOfInput},
      {"WakeOnLan 7 bytes", error_of(decode_link_msg(bytes("0D 01 02 03 04 05 06 07"))), DecodeError::TrailingBytes},
      {"RegisterRequest without second", error_of(decode_link_msg(bytes("0C " + id + " 01 61"))),
       DecodeError::EndOfInput},
      {"Ping + 1", error_of(decode_link_msg(bytes("05 00"))), DecodeError::TrailingBytes},
      // Derived: the relay's side of the same rules.
      {"HostMsg 7", error_of(decode_host_msg(bytes("07"))), DecodeError::UnknownVariant},
      {"HostRole 3", error_of(decode_host_msg(bytes("00 02 03"))), DecodeError::UnknownVariant},
      {"Hello elevated 02", error_of(decode_host_msg(bytes("00 02 02 00 00 00 00 02 00"))), DecodeError::InvalidBool},
      {"Hello mac tag 02", error_of(decode_host_msg(bytes("00 02 02 00 00 00 00 00 02"))),
       DecodeError::InvalidOptionTag},
      {"Deny short id", error_of(decode_host_msg(bytes("02 " + rep(0, 15)))), DecodeError::EndOfInput},
  };
  check_failures(cases);
}

TEST(LinkMsg, RoundTrips) {
  const std::vector<HostMsg> host_samples = {
      host::Hello{LINK_VERSION, role::Attended{}, {"pc", "Linux 6.1", "kim", false, {}}},
      host::Hello{LINK_VERSION, role::Attended{"inv", ResumeTicket{"123456789", bytes32(7)}}, {}},
      host::Hello{LINK_VERSION, role::Registered{"dev-1", bytes32(1)}, {"pc", "os", "me", true, MacAddress{}}},
      host::Hello{LINK_VERSION, role::Register{"abcdefghjkmn"}, {}},
      host::Pong{},
      host::Deny{viewer(2)},
      host::Bridge{viewer(3), "담당자", "secret", "AB:CD"},
      host::Voice{viewer(4)},
      host::Chat{viewer(5), "안녕하세요"},
      host::Notice{viewer(6), "notice"},
  };
  check_round_trips(host_samples, &encode_link_msg, &decode_host_msg);

  const std::vector<RelayMsg> relay_samples = {
      relay::Assigned{"123456789", bytes32(9), "org"},
      relay::Outdated{},
      relay::Busy{},
      relay::Revoked{},
      relay::DeviceRegistered{"dev-1", bytes32(3)},
      relay::Ping{},
      relay::ConnectRequest{viewer(1), "담당자"},
      relay::ViewerGone{viewer(1)},
      relay::Chat{viewer(1), "name", "text"},
      relay::Sound{viewer(1), VoiceMode::Stop},
      relay::Sound{viewer(1), VoiceMode::Listen},
      relay::Sound{viewer(1), VoiceMode::Call},
      relay::Elevate{viewer(2)},
      relay::PrepareRestart{viewer(3)},
      relay::RegisterRequest{viewer(4), "code", "second"},
      relay::WakeOnLan{MacAddress{1, 2, 3, 4, 5, 6}},
  };
  check_round_trips(relay_samples, &encode_relay_msg, &decode_link_msg);
}

TEST(LinkMsg, VoiceModes) { check_enum<VoiceMode>(3); }

TEST(LinkMsg, VoicePayload) {
  // An outgoing chunk of 960 audio bytes is 962 bytes: C0 07, then the audio.
  const Bytes audio(960, 0x7F);
  const Bytes payload = encode_voice_payload(audio);
  ASSERT_EQ(payload.size(), 962u);
  EXPECT_EQ(hex(std::span(payload).first(2)), "C0 07");
  const auto back = decode_voice_payload(payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, audio);

  EXPECT_EQ(error_of(decode_voice_payload(bytes("03 01 02"))), DecodeError::EndOfInput);
  EXPECT_EQ(error_of(decode_voice_payload(bytes("01 01 02"))), DecodeError::TrailingBytes);
}

}  // namespace
