#include "proto/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "message_checks.hpp"
#include "proto/agent_msg.hpp"
#include "proto/helper_msg.hpp"
#include "proto/link_msg.hpp"

namespace {

using namespace msgcheck;
using proto::decode_payload;
using proto::encode_payload;

// The decoded value as gtest prints it, or the error's text.
template <class T>
std::string decoded(std::string_view spaced) {
  const auto r = decode_payload<T>(bytes(spaced));
  if (!r) return std::string(proto::decode_error_text(r.error()));
  if constexpr (std::is_same_v<T, std::string>) {
    return '"' + *r + '"';
  } else {
    return testing::PrintToString(*r);
  }
}

std::string text_of(DecodeError e) { return std::string(proto::decode_error_text(e)); }

TEST(DecodeError, Texts) {
  const std::pair<DecodeError, std::string_view> cases[] = {
      {DecodeError::EndOfInput, "Hit the end of buffer, expected more data"},
      {DecodeError::VarintOverflow, "Found a varint that didn't terminate"},
      {DecodeError::InvalidBool, "Found a bool that wasn't 0 or 1"},
      {DecodeError::InvalidUtf8, "Tried to parse invalid utf-8"},
      {DecodeError::InvalidOptionTag, "Found an Option discriminant that wasn't 0 or 1"},
      {DecodeError::UnknownVariant, "Deserialization failed: unknown variant index"},
      {DecodeError::TrailingBytes, "The original data was not well encoded"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(proto::decode_error_text(kind), text);
}

TEST(Codec, EncodesPrimitives) {
  const EncodeCase cases[] = {
      {"u16 300", encode_payload<std::uint16_t>(300), "AC 02"},
      {"u32 0", encode_payload<std::uint32_t>(0), "00"},
      {"u16 65535", encode_payload<std::uint16_t>(65535), "FF FF 03"},
      {"u32 max", encode_payload<std::uint32_t>(4294967295u), "FF FF FF FF 0F"},
      {"u64 max", encode_payload(std::numeric_limits<std::uint64_t>::max()), "FF FF FF FF FF FF FF FF FF 01"},
      {"i32 -1", encode_payload<std::int32_t>(-1), "01"},
      {"i32 1", encode_payload<std::int32_t>(1), "02"},
      {"i16 -32768", encode_payload<std::int16_t>(-32768), "FF FF 03"},
      {"str abc", encode_payload(std::string("abc")), "03 61 62 63"},
      {"u32? absent", encode_payload(std::optional<std::uint32_t>()), "00"},
      {"u32? 5", encode_payload(std::optional<std::uint32_t>(5)), "01 05"},
      // Derived: zigzag at the ends of each width, raw u8, bool, fixed array, byte list.
      {"i16 32767", encode_payload<std::int16_t>(32767), "FE FF 03"},
      {"i32 min", encode_payload(std::numeric_limits<std::int32_t>::min()), "FF FF FF FF 0F"},
      {"i64 min", encode_payload(std::numeric_limits<std::int64_t>::min()), "FF FF FF FF FF FF FF FF FF 01"},
      {"i64 max", encode_payload(std::numeric_limits<std::int64_t>::max()), "FE FF FF FF FF FF FF FF FF 01"},
      {"u8 200", encode_payload<std::uint8_t>(200), "C8"},
      {"bool true", encode_payload(true), "01"},
      {"[u8;6]", encode_payload(proto::MacAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}), "00 11 22 33 44 55"},
      {"bytes", encode_payload(Bytes{0xAA, 0xBB}), "02 AA BB"},
      {"[str]", encode_payload(std::vector<std::string>{"a", ""}), "02 01 61 00"},
  };
  check_encodings(cases);
}

TEST(Codec, DecodesWithLimits) {
  const std::string eoi = text_of(DecodeError::EndOfInput);
  const std::string overflow = text_of(DecodeError::VarintOverflow);
  const std::string bad_utf8 = text_of(DecodeError::InvalidUtf8);
  const std::pair<std::string, std::string> cases[] = {
      {decoded<std::uint16_t>("FF FF 03"), "65535"},
      {decoded<std::uint16_t>("FF FF 04"), overflow},
      {decoded<std::uint16_t>("FF FF 83"), overflow},
      {decoded<std::uint16_t>("80 80 00"), "0"},
      {decoded<std::uint32_t>("FF FF FF FF 0F"), "4294967295"},
      {decoded<std::uint32_t>("FF FF FF FF 10"), overflow},
      {decoded<std::uint64_t>("FF FF FF FF FF FF FF FF FF 01"), "18446744073709551615"},
      {decoded<std::uint64_t>("FF FF FF FF FF FF FF FF FF 02"), overflow},
      {decoded<std::string>("05 61 62 63"), eoi},
      {decoded<std::string>("02 C3 28"), bad_utf8},
      {decoded<bool>("02"), text_of(DecodeError::InvalidBool)},
      {decoded<std::optional<std::uint32_t>>("02"), text_of(DecodeError::InvalidOptionTag)},
      {decoded<std::optional<std::uint32_t>>("01 05"), "(5)"},
      {decoded<std::uint32_t>(""), eoi},
      // Derived cases.
      {decoded<std::uint16_t>("80 80 80 00"), overflow},                    // redundant, but past the byte limit
      {decoded<std::uint32_t>("80 80 80 80 00"), "0"},                      // redundant within the limit
      {decoded<std::uint64_t>("80 80 80 80 80 80 80 80 80 81"), overflow},  // never terminates
      {decoded<std::uint16_t>("FF FF"), eoi},
      {decoded<std::int16_t>("FF FF 03"), "-32768"},
      {decoded<std::int64_t>("FE FF FF FF FF FF FF FF FF 01"), "9223372036854775807"},
      {decoded<std::string>("03 ED A0 80"), bad_utf8},     // surrogate
      {decoded<std::string>("02 C0 80"), bad_utf8},        // overlong
      {decoded<std::string>("04 F4 90 80 80"), bad_utf8},  // above U+10FFFF
      {decoded<std::string>("09 EB 8B B4 EB 8B B9 EC 9E 90"), "\"담당자\""},
      {decoded<std::string>("FF FF FF FF FF FF FF FF 7F 61"), eoi},  // huge length, nothing allocated
      {decoded<proto::MacAddress>("00 11 22 33 44"), eoi},
      {decoded<Bytes>("80 80 80 80 80 20" + rep(0, 10)), eoi},  // 2^40 bytes announced, 10 present
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Codec, RedundantIndexIsAccepted) {
  // Derived: 85 00 is index 5 in two bytes, so re-encoding gives the canonical 05.
  const auto msg = proto::decode_link_msg(bytes("85 00"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::relay::Ping>(*msg));
  EXPECT_EQ(hex(proto::encode_relay_msg(*msg)), "05");
}

TEST(Codec, ListElementErrorComesBeforeTheShortPayload) {
  // 2^40 entries announced, but the first entry's name is not UTF-8: that is met first in reading order.
  const FailCase cases[] = {
      {"listing", error_of(proto::decode_file_msg(bytes("05 01 80 80 80 80 80 20 02 C3 28"))),
       DecodeError::InvalidUtf8},
      {"names", error_of(proto::decode_agent_msg(bytes("06 80 80 80 80 80 20 01 61 01 FF"))), DecodeError::InvalidUtf8},
      {"names end", error_of(proto::decode_agent_msg(bytes("06 80 80 80 80 80 20 01 61 00 00"))),
       DecodeError::EndOfInput},
      {"user before the short end", error_of(proto::decode_host_msg(bytes("03" + rep(0xAA, 16) + "01 FF"))),
       DecodeError::InvalidUtf8},
  };
  check_failures(cases);
}

TEST(Codec, EmptyPayloadEndsEarlyForEveryMessage) {
  const Bytes empty;
  const FailCase cases[] = {
      {"RelayMsg", error_of(proto::decode_link_msg(empty)), DecodeError::EndOfInput},
      {"HostMsg", error_of(proto::decode_host_msg(empty)), DecodeError::EndOfInput},
      {"ControlMsg", error_of(proto::decode_control_msg(empty)), DecodeError::EndOfInput},
      {"CommandMsg", error_of(proto::decode_command_msg(empty)), DecodeError::EndOfInput},
      {"FileMsg", error_of(proto::decode_file_msg(empty)), DecodeError::EndOfInput},
      {"VideoMsg", error_of(proto::decode_video_msg(empty)), DecodeError::EndOfInput},
      {"InputMsg", error_of(proto::decode_input_msg(empty)), DecodeError::EndOfInput},
      {"ClipboardMsg", error_of(proto::decode_clipboard_msg(empty)), DecodeError::EndOfInput},
      {"AgentToHelper", error_of(proto::decode_agent_msg(empty)), DecodeError::EndOfInput},
      {"HelperToAgent", error_of(proto::decode_helper_msg(empty)), DecodeError::EndOfInput},
      {"voice", error_of(proto::decode_voice_payload(empty)), DecodeError::EndOfInput},
  };
  check_failures(cases);
}

TEST(Codec, ListReservesWhatItAnnounces) {
  const auto few = decode_payload<std::vector<proto::MonitorInfo>>(bytes("02 01 02 00 03 04 01"));
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->capacity(), 2u);
  EXPECT_TRUE((*few == std::vector<proto::MonitorInfo>{{1, 2, false}, {3, 4, true}}));
}

}  // namespace
