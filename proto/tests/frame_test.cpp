#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_future.hpp>
#include <limits>

#include "base/io_error.hpp"
#include "testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vtest::run_to_end;
using vtest::ScriptedStream;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ReadCase {
  const char* name;
  Bytes input;
  std::size_t max;
  // Either a frame or an error text (with the kind for Io errors).
  std::optional<proto::Frame> frame;
  std::string error;
  std::optional<base::IoKind> io_kind;
  std::size_t consumed;
};

std::vector<ReadCase> read_cases() {
  const Bytes payload_4096(4096, 0x5A);
  return {
      {"empty control frame",
       {1, 0, 0, 0, 0},
       proto::LINK_MAX_FRAME,
       proto::Frame{proto::Channel::Control, {}},
       "",
       {},
       5},
      {"command frame",
       {3, 0, 0, 0, 1, 0xAA, 0xBB},
       proto::LINK_MAX_FRAME,
       proto::Frame{proto::Channel::Command, {0xAA, 0xBB}},
       "",
       {},
       7},
      {"zero length; channel byte unread",
       {0, 0, 0, 0, 0},
       proto::LINK_MAX_FRAME,
       {},
       "io error: zero-length frame",
       base::IoKind::InvalidData,
       4},
      {"relay limit exactly",
       concat({0x01, 0x10, 0, 0, 0}, payload_4096),
       proto::LINK_MAX_FRAME,
       proto::Frame{proto::Channel::Control, payload_4096},
       "",
       {},
       4101},
      {"relay limit plus one",
       concat({0x02, 0x10, 0, 0, 0}, payload_4096),
       proto::LINK_MAX_FRAME,
       {},
       "frame too large: 4098",
       {},
       4},
      {"over MAX_FRAME whatever the maximum",
       {0x02, 0, 0, 0x01, 0},
       std::numeric_limits<std::size_t>::max(),
       {},
       "frame too large: 16777218",
       {},
       4},
      {"largest length field",
       {0xFF, 0xFF, 0xFF, 0xFF},
       std::numeric_limits<std::size_t>::max(),
       {},
       "frame too large: 4294967295",
       {},
       4},
      {"channel 3; payload unread", {2, 0, 0, 0, 3, 0xEE}, proto::MAX_FRAME, {}, "unknown channel: 3", {}, 5},
      {"channel 7; payload unread", {2, 0, 0, 0, 7, 0xEE}, proto::MAX_FRAME, {}, "unknown channel: 7", {}, 5},
      {"every channel in use",
       {1, 0, 0, 0, 6},
       proto::MAX_FRAME,
       proto::Frame{proto::Channel::Clipboard, {}},
       "",
       {},
       5},
      {"ends inside the length", {1, 0}, proto::MAX_FRAME, {}, "", base::IoKind::UnexpectedEof, 2},
      {"ends before the channel", {1, 0, 0, 0}, proto::MAX_FRAME, {}, "", base::IoKind::UnexpectedEof, 4},
      {"ends inside the payload", {3, 0, 0, 0, 0, 0xAA}, proto::MAX_FRAME, {}, "", base::IoKind::UnexpectedEof, 6},
      {"never past its frame",
       {2, 0, 0, 0, 0, 0x11, 1, 0, 0, 0, 0},
       proto::MAX_FRAME,
       proto::Frame{proto::Channel::Control, {0x11}},
       "",
       {},
       6},
  };
}

void check_read(const ReadCase& c, const std::vector<Bytes>& chunks) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  for (const auto& chunk : chunks) stream.add_chunk(chunk);
  const auto result = run_to_end(io, proto::read_frame(stream, c.max));
  EXPECT_EQ(stream.bytes_read(), c.consumed);
  if (c.frame) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, *c.frame);
    return;
  }
  ASSERT_FALSE(result.has_value());
  if (!c.error.empty()) {
    EXPECT_EQ(result.error().text(), c.error);
  }
  if (c.io_kind) {
    const auto* io_error = std::get_if<proto::FrameError::Io>(&result.error().v);
    ASSERT_NE(io_error, nullptr);
    EXPECT_EQ(io_error->error.kind, *c.io_kind);
  }
}

TEST(ReadFrame, CasesInOneChunk) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    check_read(c, {c.input});
  }
}

TEST(ReadFrame, CasesSplitAtEveryByteBoundary) {
  for (const auto& c : read_cases()) {
    if (c.input.size() > 64) continue;
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      SCOPED_TRACE(cut);
      check_read(c, {Bytes(c.input.begin(), c.input.begin() + cut), Bytes(c.input.begin() + cut, c.input.end())});
    }
    std::vector<Bytes> single_bytes;
    for (auto b : c.input) single_bytes.push_back({b});
    check_read(c, single_bytes);
  }
}

TEST(ReadFrame, StreamErrorKeepsItsKindAndText) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  stream.add_chunk({1, 0});
  stream.end_with(asio::error::connection_reset);
  const auto result = run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "io error: Connection reset by peer (os error 104)");
  EXPECT_EQ(proto::frame_error_to_io(result.error()).kind, base::IoKind::ConnectionReset);
}

// A whole MAX_FRAME payload in pieces that fit no step: the grown buffer holds every byte in order, and the
// next frame is left unread.
TEST(ReadFrame, LargestPayloadInOddPiecesArrivesWhole) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  Bytes payload(proto::MAX_FRAME);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::uint32_t length = proto::MAX_FRAME + 1;
  Bytes wire{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), 2};
  wire.insert(wire.end(), payload.begin(), payload.end());
  wire.insert(wire.end(), {1, 0, 0, 0, 0});
  for (std::size_t at = 0; at < wire.size(); at += 99'991) {
    stream.add_chunk(Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 99'991)));
  }
  const auto result = run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->channel, proto::Channel::Video);
  EXPECT_TRUE(result->payload == payload);
  EXPECT_EQ(stream.bytes_read(), proto::FRAME_HEADER + proto::MAX_FRAME);
}

// A spare buffer full of old bytes: a payload that fills more than half of it is read into its storage,
// which the frame takes, with none of the old bytes left; a smaller or larger one leaves it alone.
TEST(ReadFrame, APayloadThatFitsTheSpareIsReadIntoIt) {
  struct Case {
    std::size_t len;
    bool into_spare;
  };
  for (const auto& c : {Case{900, true}, Case{1000, true}, Case{501, true}, Case{500, false}, Case{1001, false}}) {
    SCOPED_TRACE(c.len);
    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    Bytes payload(c.len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const auto length = static_cast<std::uint32_t>(c.len + 1);
    Bytes wire{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), 0, 0, 5};
    wire.insert(wire.end(), payload.begin(), payload.end());
    for (std::size_t at = 0; at < wire.size(); at += 97) {
      stream.add_chunk(Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 97)));
    }
    Bytes spare(1000, 0xEE);
    const auto* storage = spare.data();
    const auto result = run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME, &spare));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->channel, proto::Channel::File);
    EXPECT_TRUE(result->payload == payload);
    EXPECT_EQ(result->payload.data() == storage, c.into_spare);
    EXPECT_EQ(spare.capacity() == 0, c.into_spare);
  }
}

TEST(ReadFrame, AFrameCutShortInTheSpareIsAnError) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  stream.add_chunk({201, 3, 0, 0, 5, 1, 2, 3});
  Bytes spare(1000, 0xEE);
  const auto result = run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME, &spare));
  ASSERT_FALSE(result);
  EXPECT_EQ(proto::frame_error_to_io(result.error()).kind, base::IoKind::UnexpectedEof);
}

TEST(ReadFrame, TlsEndWithoutCloseNotifyIsUnexpectedEof) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  stream.add_chunk({1, 0, 0});
  stream.end_with(asio::ssl::error::stream_truncated);
  const auto result = run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME));
  ASSERT_FALSE(result);
  EXPECT_EQ(proto::frame_error_to_io(result.error()).kind, base::IoKind::UnexpectedEof);
}

TEST(WriteFrame, MaxFramePayloadIsWrittenWholeAndOneByteMoreIsRefused) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  const Bytes payload(proto::MAX_FRAME, 0x42);
  ASSERT_TRUE(run_to_end(io, proto::write_frame(stream, proto::Channel::Video, payload)));
  ASSERT_EQ(stream.written().size(), 16'777'221u);
  EXPECT_EQ(Bytes(stream.written().begin(), stream.written().begin() + 5), (Bytes{0x01, 0x00, 0x00, 0x01, 0x02}));

  ScriptedStream second(io.get_executor());
  const Bytes too_big(proto::MAX_FRAME + 1, 0x42);
  const auto refused = run_to_end(io, proto::write_frame(second, proto::Channel::Video, too_big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (base::IoError{base::IoKind::InvalidInput, "payload exceeds MAX_FRAME"}));
  EXPECT_EQ(second.write_calls(), 0u);
}

// Sizes on both sides of where the payload stops being copied behind the header: the stream carries
// exactly the frame either way.
TEST(WriteFrame, ALargePayloadLeavesAsTheSameBytes) {
  for (const std::size_t size : {std::size_t{0xFFEC}, std::size_t{0xFFED}, std::size_t{0x40000}}) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(run_to_end(io, proto::write_frame(stream, proto::Channel::File, payload)));
    EXPECT_EQ(stream.written(), proto::detail::build_frame(proto::Channel::File, payload).value()) << size;
  }
}

TEST(WriteFrame, ShortWritesAreCompletedAndAStreamTakingNothingIsWriteZero) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  stream.limit_writes(2);
  ASSERT_TRUE(run_to_end(io, proto::write_frame(stream, proto::Channel::File, Bytes{9, 8, 7})));
  EXPECT_EQ(stream.written(), (Bytes{4, 0, 0, 0, 5, 9, 8, 7}));

  ScriptedStream whole(io.get_executor());
  ASSERT_TRUE(run_to_end(io, proto::write_frame(whole, proto::Channel::File, Bytes{9, 8, 7})));
  EXPECT_EQ(whole.write_calls(), 1u);  // header and payload leave in one write

  ScriptedStream stuck(io.get_executor());
  stuck.limit_writes(0);
  const auto result = run_to_end(io, proto::write_frame(stuck, proto::Channel::File, Bytes{1}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, base::IoKind::WriteZero);
}

TEST(FrameErrorToIo, KindsAndTexts) {
  const auto unknown = proto::frame_error_to_io(proto::FrameError{proto::FrameError::UnknownChannel{9}});
  EXPECT_EQ(unknown, (base::IoError{base::IoKind::InvalidData, "unknown channel: 9"}));
  const auto large = proto::frame_error_to_io(proto::FrameError{proto::FrameError::TooLarge{4098}});
  EXPECT_EQ(large, (base::IoError{base::IoKind::InvalidData, "frame too large: 4098"}));
  const base::IoError eof{base::IoKind::UnexpectedEof, "unexpected end of stream"};
  EXPECT_EQ(proto::frame_error_to_io(proto::FrameError{proto::FrameError::Io{eof}}), eof);
}

TEST(Channel, NamesAndRefusedValues) {
  const struct {
    std::uint8_t byte;
    std::string_view name;
  } named[] = {{0, "Control"}, {1, "Command"}, {2, "Video"}, {4, "Input"}, {5, "File"}, {6, "Clipboard"}};
  for (auto [byte, name] : named) {
    const auto channel = proto::channel_from_byte(byte);
    ASSERT_TRUE(channel) << int(byte);
    EXPECT_EQ(proto::channel_name(*channel), name);
  }
  for (int byte : {3, 7, 8, 255}) EXPECT_FALSE(proto::channel_from_byte(static_cast<std::uint8_t>(byte))) << byte;
}

using Socket = asio::local::stream_protocol::socket;
using ReadResult = base::Result<proto::Frame, proto::FrameError>;

asio::awaitable<std::vector<ReadResult>> exchange_two_frames(Socket& a, Socket& b) {
  const Bytes first{0x01};
  const Bytes second{0x04, 0x00};
  EXPECT_TRUE(co_await proto::write_frame(a, proto::Channel::Control, first));
  EXPECT_TRUE(co_await proto::write_frame(a, proto::Channel::Input, second));
  a.close();
  std::vector<ReadResult> got;
  for (int i = 0; i < 3; ++i) got.push_back(co_await proto::read_frame(b, proto::MAX_FRAME));
  co_return got;
}

TEST(Frames, BackToBackOverASocketPair) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const auto got = run_to_end(io, exchange_two_frames(a, b));
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], (proto::Frame{proto::Channel::Control, {0x01}}));
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(*got[1], (proto::Frame{proto::Channel::Input, {0x04, 0x00}}));
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(proto::frame_error_to_io(got[2].error()).kind, base::IoKind::UnexpectedEof);
}

}  // namespace
