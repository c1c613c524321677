#include "proto/agent_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_checks.hpp"

namespace {

using namespace msgcheck;
using namespace proto;

std::array<std::uint8_t, 32> digest(std::uint8_t fill) {
  std::array<std::uint8_t, 32> d;
  d.fill(fill);
  return d;
}

TEST(ControlMsg, Encodings) {
  const EncodeCase cases[] = {
      {"Hello abc", encode_control_msg(control::Hello{4, "abc"}), "00 04 03 61 62 63"},
      {"Hello empty", encode_control_msg(control::Hello{4, ""}), "00 04 00"},
      {"AuthOk", encode_control_msg(control::AuthOk{}), "03"},
      {"AuthFailed wrong", encode_control_msg(control::AuthFailed{auth::WrongCredentials{}}), "04 00"},
      {"AuthFailed locked", encode_control_msg(control::AuthFailed{auth::Locked{300}}), "04 01 AC 02"},
      {"VersionMismatch", encode_control_msg(control::VersionMismatch{PROTOCOL_VERSION}), "05 04"},
      {"Ping 1", encode_control_msg(control::Ping{1}), "06 01"},
      {"Ping 2^63", encode_control_msg(control::Ping{std::uint64_t{1} << 63}), "06 " + rep(0x80, 9) + " 01"},
      {"Pong 1", encode_control_msg(control::Pong{1}), "07 01"},
  };
  check_encodings(cases);
}

TEST(ControlMsg, Decodes) {
  const auto max = decode_control_msg(bytes("00 FF FF 03 00"));
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE((std::get<control::Hello>(*max) == control::Hello{65535, ""}));

  const FailCase cases[] = {
      {"AuthOk + 1", error_of(decode_control_msg(bytes("03 00"))), DecodeError::TrailingBytes},
      {"AuthFailure 2", error_of(decode_control_msg(bytes("04 02"))), DecodeError::UnknownVariant},
      {"ControlMsg 8", error_of(decode_control_msg(bytes("08"))), DecodeError::UnknownVariant},
      {"Hello version FF FF 04", error_of(decode_control_msg(bytes("00 FF FF 04 00"))), DecodeError::VarintOverflow},
      // Derived.
      {"Auth bad password", error_of(decode_control_msg(bytes("02 01 61 01 80"))), DecodeError::InvalidUtf8},
      {"Ping short", error_of(decode_control_msg(bytes("06 80"))), DecodeError::EndOfInput},
  };
  check_failures(cases);
}

TEST(CommandMsg, Encodings) {
  const EncodeCase cases[] = {
      {"Run", encode_command_msg(command::Run{200, "dir"}), "00 C8 01 03 64 69 72"},
      {"Output", encode_command_msg(command::Output{1, OutputStream::Stderr, "x"}), "02 01 01 01 78"},
      {"Exit -1", encode_command_msg(command::Exit{7, -1}), "03 07 01"},
      {"Exit 1", encode_command_msg(command::Exit{7, 1}), "03 07 02"},
      {"Exit min", encode_command_msg(command::Exit{300, -2147483647 - 1}), "03 AC 02 FF FF FF FF 0F"},
  };
  check_encodings(cases);

  const FailCase failures[] = {
      {"OutputStream 2", error_of(decode_command_msg(bytes("02 01 02 01 78"))), DecodeError::UnknownVariant},
      {"CommandMsg 6", error_of(decode_command_msg(bytes("06"))), DecodeError::UnknownVariant},
      {"Exit code overflow", error_of(decode_command_msg(bytes("03 07 FF FF FF FF 10"))), DecodeError::VarintOverflow},
  };
  check_failures(failures);
}

TEST(FileMsg, Encodings) {
  const EncodeCase cases[] = {
      {"Ack", encode_file_msg(file::Ack{1, 300}), "0C 01 AC 02"},
      {"Listing empty", encode_file_msg(file::Listing{2, {}, true}), "05 02 00 01"},
      {"DirEntry -1", encode_payload(DirEntry{"a", false, 5, -1}), "01 61 00 05 01"},
      {"DirEntry 300", encode_payload(DirEntry{"a", false, 5, 300}), "01 61 00 05 D8 04"},
      {"Error", encode_file_msg(file::Error{3, FileErrorCode::Mismatch, ""}), "0A 03 06 00"},
      {"UploadEnd", encode_file_msg(file::UploadEnd{1, digest(0xEE)}), "02 01 " + rep(0xEE, 32)},
      {"Chunk empty", encode_file_msg(file::Chunk{1, {}}), "0B 01 00"},
      // Derived.
      {"Listing one", encode_file_msg(file::Listing{2, {DirEntry{"a", true, 0, 0}}, false}),
       "05 02 01 01 61 01 00 00 00"},
  };
  check_encodings(cases);
}

TEST(FileMsg, DecodeFailures) {
  const std::string upload_end = "02 01 " + rep(0xEE, 32);
  const FailCase cases[] = {
      {"FileErrorCode 7", error_of(decode_file_msg(bytes("0A 03 07 00"))), DecodeError::UnknownVariant},
      {"UploadEnd 33 bytes", error_of(decode_file_msg(bytes(upload_end.substr(0, upload_end.size() - 3)))),
       DecodeError::EndOfInput},
      {"UploadEnd 35 bytes", error_of(decode_file_msg(bytes(upload_end + " 00"))), DecodeError::TrailingBytes},
      {"UploadStart overwrite 2", error_of(decode_file_msg(bytes("01 01 01 61 05 02"))), DecodeError::InvalidBool},
      {"FileMsg 13", error_of(decode_file_msg(bytes("0D"))), DecodeError::UnknownVariant},
      // Derived.
      {"Listing truncated 2", error_of(decode_file_msg(bytes("05 02 00 02"))), DecodeError::InvalidBool},
      {"DirEntry is_dir 2", error_of(decode_file_msg(bytes("05 02 01 01 61 02 00 00 00"))), DecodeError::InvalidBool},
      {"Chunk short", error_of(decode_file_msg(bytes("0B 01 03 AA BB"))), DecodeError::EndOfInput},
  };
  check_failures(cases);
  EXPECT_EQ(bytes(upload_end).size(), 34u);
}

// The head and the finding of a Chunk in place agree with the codec byte for byte, at every varint length
// of the id and the count.
TEST(FileMsg, ChunkInPlace) {
  struct Case {
    std::uint32_t id;
    std::size_t size;
  };
  for (const Case c : {Case{1, 0}, Case{1, 127}, Case{128, 128}, Case{0xFFFFFFFF, 0x40000}, Case{300, 0x40001}}) {
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const auto whole = encode_file_msg(file::Chunk{c.id, data});
    auto built = file_chunk_head(c.id, c.size);
    const auto head = built.size();
    built.insert(built.end(), data.begin(), data.end());
    EXPECT_EQ(built, whole) << c.id << " " << c.size;
    EXPECT_EQ(find_file_chunk(whole), (ChunkAt{c.id, head})) << c.id << " " << c.size;
  }
  EXPECT_EQ(hex(file_chunk_head(1, 3)), "0B 01 03");

  // Anything but one whole, well-formed Chunk is left to decode_file_msg.
  for (const char* other :
       {"", "0C 01 AC 02", "0B", "0B 01", "0B 01 03 AA BB", "0B 01 01 AA BB", "0B 80", "0B 01 80", "0D"}) {
    EXPECT_EQ(find_file_chunk(bytes(other)), std::nullopt) << other;
  }
}

// A frame built from a packet in place is the codec's VideoFrame byte for byte, at every varint length of the
// sequence number and the data's count.
TEST(VideoMsg, FrameInPlace) {
  struct Case {
    std::uint32_t seq;
    bool keyframe;
    std::size_t size;
  };
  for (const Case c : {Case{1, true, 0}, Case{127, false, 127}, Case{128, true, 128}, Case{0xFFFFFFFF, false, 70000}}) {
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(encode_video_frame(c.seq, c.keyframe, data), encode_video_msg(video::VideoFrame{c.seq, c.keyframe, data}))
        << c.seq << " " << c.size;
  }
  EXPECT_EQ(hex(encode_video_frame(1, true, bytes("00 00 00 01"))), "05 01 01 04 00 00 00 01");
}

TEST(VideoMsg, Encodings) {
  const EncodeCase cases[] = {
      {"StartView", encode_video_msg(video::StartView{}), "00"},
      {"RequestKeyframe", encode_video_msg(video::RequestKeyframe{}), "03"},
      {"StreamStart", encode_video_msg(video::StreamStart{1920, 1080, "x"}), "04 80 0F B8 08 01 78"},
      {"VideoFrame", encode_video_msg(video::VideoFrame{5, true, {0xAA}}), "05 05 01 01 AA"},
      {"Cursor no shape", encode_video_msg(video::Cursor{-1, 2, true, std::nullopt}), "06 01 04 01 00"},
      {"CursorShape", encode_payload(CursorShape{1, 1, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}}), "01 01 00 00 04 FF FF FF FF"},
      {"Unavailable", encode_video_msg(video::Unavailable{ScreenUnavailable::NoSession, "x"}), "07 00 01 78"},
      {"Stats", encode_video_msg(video::Stats{30, 4000, 45}), "08 1E A0 1F 2D"},
      {"SelectMonitor none", encode_video_msg(video::SelectMonitor{}), "0C 00"},
      {"SelectMonitor 1", encode_video_msg(video::SelectMonitor{1}), "0C 01 01"},
      {"Monitors", encode_video_msg(video::Monitors{{MonitorInfo{2560, 1440, true}}, 0}), "0D 01 80 14 A0 0B 01 00"},
      {"MaxBitrate", encode_video_msg(video::MaxBitrate{10000}), "0E 90 4E"},
      // Derived: the shape follows the option byte.
      {"Cursor with shape", encode_video_msg(video::Cursor{0, 0, false, CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}}),
       "06 00 00 00 01 01 01 00 00 04 01 02 03 04"},
  };
  check_encodings(cases);

  const FailCase failures[] = {
      {"VideoMsg 15", error_of(decode_video_msg(bytes("0F"))), DecodeError::UnknownVariant},
      {"Cursor option 2", error_of(decode_video_msg(bytes("06 01 04 01 02"))), DecodeError::InvalidOptionTag},
      {"ScreenUnavailable 5", error_of(decode_video_msg(bytes("07 05 01 78"))), DecodeError::UnknownVariant},
      // Derived.
      {"SetPrivacy lock 2", error_of(decode_video_msg(bytes("0A 01 02"))), DecodeError::InvalidBool},
      {"SelectMonitor index overflow", error_of(decode_video_msg(bytes("0C 01 FF FF FF FF 10"))),
       DecodeError::VarintOverflow},
  };
  check_failures(failures);

  // Derived: fps is one raw byte, so FF is 255 and not the start of a varint.
  const auto stats = decode_video_msg(bytes("08 FF A0 1F 2D"));
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE((std::get<video::Stats>(*stats) == video::Stats{255, 4000, 45}));
}

TEST(VideoMsg, DecodesWithoutCheckingRelations) {
  // A shape whose image is too short for its size and a `current` outside the list both decode.
  const auto cursor = decode_video_msg(bytes("06 00 00 01 01 02 02 00 00 01 FF"));
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(std::get<video::Cursor>(*cursor).shape->rgba.size(), 1u);
  const auto monitors = decode_video_msg(bytes("0D 00 05"));
  ASSERT_TRUE(monitors.has_value());
  EXPECT_EQ(std::get<video::Monitors>(*monitors).current, 5u);
}

TEST(InputMsg, Encodings) {
  const EncodeCase cases[] = {
      {"MouseMove", encode_input_msg(input::MouseMove{65535, 0}), "00 FF FF 03 00"},
      {"Wheel", encode_input_msg(input::Wheel{-120, false}), "02 EF 01 00"},
      {"Key", encode_input_msg(input::Key{0x1E, false, 0x41, true}), "03 1E 00 41 01"},
      {"MouseButton", encode_input_msg(input::MouseButton{PointerButton::Middle, true}), "01 02 01"},
      {"ReleaseAll", encode_input_msg(input::ReleaseAll{}), "04"},
      {"CtrlAltDel", encode_input_msg(input::CtrlAltDel{}), "05"},
  };
  check_encodings(cases);

  const FailCase failures[] = {
      {"PointerButton 5", error_of(decode_input_msg(bytes("01 05 01"))), DecodeError::UnknownVariant},
      {"InputMsg 6", error_of(decode_input_msg(bytes("06"))), DecodeError::UnknownVariant},
      // Derived: the raw vk byte takes any value; the u16 scan code keeps its limit.
      {"Key scan overflow", error_of(decode_input_msg(bytes("03 FF FF 04 00 41 01"))), DecodeError::VarintOverflow},
  };
  check_failures(failures);
}

TEST(ClipboardMsg, Encodings) {
  EXPECT_EQ(hex(encode_clipboard_msg(clipboard::Text{"hi"})), "00 02 68 69");
  EXPECT_EQ(error_of(decode_clipboard_msg(bytes("01 00"))), DecodeError::UnknownVariant);
}

TEST(AgentMsg, RoundTrips) {
  check_round_trips<ControlMsg>(
      {control::Hello{4, "viewer"}, control::Welcome{4, "PC-01"}, control::Auth{"담당자", "pw"}, control::AuthOk{},
       control::AuthFailed{auth::WrongCredentials{}}, control::AuthFailed{auth::Locked{1}}, control::VersionMismatch{4},
       control::Ping{std::uint64_t{1} << 63}, control::Pong{0}},
      &encode_control_msg, &decode_control_msg);
  check_round_trips<CommandMsg>(
      {command::Run{1, "Get-Process"}, command::Cancel{2}, command::Output{3, OutputStream::Stdout, "out\n"},
       command::Output{3, OutputStream::Stderr, "err"}, command::Exit{4, -1}, command::Error{5, "실패"},
       command::RunAsUser{6, "whoami"}},
      &encode_command_msg, &decode_command_msg);
  check_round_trips<FileMsg>(
      {file::List{1, ""}, file::UploadStart{2, "/tmp/a", 10, true}, file::UploadEnd{2, digest(1)},
       file::Download{3, "/etc/hostname"}, file::Cancel{3},
       file::Listing{1, {DirEntry{"a", false, 5, -1}, DirEntry{"/", true, 0, 0}}, true}, file::UploadReady{2},
       file::DownloadBegin{3, 1u << 31}, file::DownloadEnd{3, digest(2)}, file::UploadDone{2},
       file::Error{4, FileErrorCode::NotFound, "없음"}, file::Chunk{2, {0, 1, 2}}, file::Ack{2, 3}},
      &encode_file_msg, &decode_file_msg);
  check_round_trips<VideoMsg>(
      {video::StartView{}, video::StopView{}, video::Ack{9}, video::RequestKeyframe{},
       video::StreamStart{1920, 1080, "x264"}, video::VideoFrame{1, true, {0, 0, 0, 1}},
       video::Cursor{-5, 7, true, CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}}, video::Cursor{1, 2, false, std::nullopt},
       video::Unavailable{ScreenUnavailable::HelperFailed, "helper"}, video::Stats{255, 4000, 12},
       video::Notice{"알림"}, video::SetPrivacy{true, false}, video::PrivacyState{false, true}, video::SelectMonitor{0},
       video::SelectMonitor{}, video::Monitors{{MonitorInfo{2560, 1440, true}, MonitorInfo{1920, 1080, false}}, 1},
       video::MaxBitrate{10000}},
      &encode_video_msg, &decode_video_msg);
  check_round_trips<InputMsg>(
      {input::MouseMove{1, 65535}, input::MouseButton{PointerButton::X2, false}, input::Wheel{-32768, true},
       input::Key{0x1E, true, 0xFF, false}, input::ReleaseAll{}, input::CtrlAltDel{}},
      &encode_input_msg, &decode_input_msg);
  check_round_trips<ClipboardMsg>({clipboard::Text{"복사"}}, &encode_clipboard_msg, &decode_clipboard_msg);
}

TEST(AgentMsg, FieldlessEnums) {
  check_enum<OutputStream>(2);
  check_enum<FileErrorCode>(7);
  check_enum<ScreenUnavailable>(5);
  check_enum<PointerButton>(5);
}

TEST(AgentMsg, ScreenUnavailableNames) {
  const std::pair<ScreenUnavailable, std::string_view> cases[] = {
      {ScreenUnavailable::NoSession, "NoSession"},       {ScreenUnavailable::NoDisplay, "NoDisplay"},
      {ScreenUnavailable::NoEncoder, "NoEncoder"},       {ScreenUnavailable::SessionChanging, "SessionChanging"},
      {ScreenUnavailable::HelperFailed, "HelperFailed"},
  };
  for (const auto& [reason, name] : cases) EXPECT_EQ(screen_unavailable_name(reason), name);
}

}  // namespace
