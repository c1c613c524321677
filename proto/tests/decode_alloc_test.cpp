// What a hostile count or length makes the decoder allocate. This program replaces the global operator new to
// record allocation sizes, so it is kept apart from the other tests.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "message_checks.hpp"
#include "proto/agent_msg.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"
#include "testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace {

bool g_recording = false;
std::vector<std::size_t>* g_sizes = nullptr;

void* allocate(std::size_t n) {
  if (g_recording) {
    g_recording = false;  // the record itself allocates
    g_sizes->push_back(n);
    g_recording = true;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// The sizes of every allocation made while `f` runs.
template <class F>
std::vector<std::size_t> allocations_during(F&& f) {
  std::vector<std::size_t> sizes;
  sizes.reserve(1024);
  g_sizes = &sizes;
  g_recording = true;
  f();
  g_recording = false;
  g_sizes = nullptr;
  return sizes;
}

std::size_t largest(const std::vector<std::size_t>& sizes) {
  std::size_t m = 0;
  for (std::size_t s : sizes) m = std::max(m, s);
  return m;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace msgcheck;

const std::string two_to_the_40 = "80 80 80 80 80 20";

TEST(DecodeAllocation, HugeByteListReservesNothing) {
  // 2^40 bytes announced with 10 left: EndOfInput, and nothing is allocated at all.
  const Bytes payload = bytes("0B 01 " + two_to_the_40 + rep(0xAB, 10));
  std::optional<DecodeError> error;
  const auto sizes = allocations_during([&] { error = error_of(proto::decode_file_msg(payload)); });
  EXPECT_EQ(error, DecodeError::EndOfInput);
  EXPECT_TRUE(sizes.empty()) << "largest " << largest(sizes);
}

TEST(DecodeAllocation, HugeStringLengthAllocatesNothing) {
  const Bytes payload = bytes("09 FF FF FF FF FF FF FF FF 7F 61 62 63");
  std::optional<DecodeError> error;
  const auto sizes = allocations_during([&] { error = error_of(proto::decode_video_msg(payload)); });
  EXPECT_EQ(error, DecodeError::EndOfInput);
  EXPECT_TRUE(sizes.empty()) << "largest " << largest(sizes);
}

TEST(DecodeAllocation, HugeListGrowsOnlyWithWhatIsPresent) {
  // 2^40 names announced, then ten empty ones: the list holds what was read and never reserves for the count.
  const Bytes payload = bytes("06 " + two_to_the_40 + rep(0, 10));
  std::optional<DecodeError> error;
  const auto sizes = allocations_during([&] { error = error_of(proto::decode_agent_msg(payload)); });
  EXPECT_EQ(error, DecodeError::EndOfInput);
  EXPECT_LE(largest(sizes), 16 * sizeof(std::string));
}

TEST(DecodeAllocation, ListReservationStopsAtOneMebibyte) {
  // 100000 monitors of 3 bytes, all present: the first reservation is ⌊1 MiB / element⌋ elements.
  const std::size_t count = 100000;
  Bytes payload = bytes("0D A0 8D 06");
  payload.resize(payload.size() + count * 3, 0);
  payload.push_back(0);  // current
  std::vector<std::size_t> sizes;
  {
    std::optional<proto::VideoMsg> msg;
    sizes = allocations_during([&] { msg = *proto::decode_video_msg(payload); });
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(std::get<proto::video::Monitors>(*msg).monitors.size(), count);
  }
  ASSERT_FALSE(sizes.empty());
  const std::size_t element = sizeof(proto::MonitorInfo);
  EXPECT_EQ(sizes.front(), (proto::LIST_RESERVE_BYTES / element) * element);
}

// A header announcing a whole MAX_FRAME payload, then 100 bytes of it and the end: the reader holds no more
// than its first step, however much was announced.
TEST(FrameAllocation, AnnouncedButUnsentPayloadCostsOnlyAStep) {
  asio::io_context io;
  vtest::ScriptedStream stream(io.get_executor());
  const std::uint32_t length = proto::MAX_FRAME + 1;
  Bytes start{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
              static_cast<std::uint8_t>(proto::Channel::Video)};
  start.resize(start.size() + 100, 0x42);
  stream.add_chunk(start);
  std::optional<proto::FrameError> error;
  const auto sizes = allocations_during([&] {
    auto result = vtest::run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME));
    if (!result) error = result.error();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(proto::frame_error_to_io(*error).kind, base::IoKind::UnexpectedEof);
  EXPECT_EQ(stream.bytes_read(), start.size());
  EXPECT_LE(largest(sizes), proto::FRAME_READ_STEP);
}

// A file chunk's frame that arrives whole: the payload grows to exactly its length and no further, moving
// less than its own size on the way, however the length falls against the first step.
TEST(FrameAllocation, WholePayloadGrowsToItsLengthOnly) {
  for (const std::size_t len :
       {proto::FRAME_READ_STEP, proto::FRAME_READ_STEP + 1, std::size_t{0x40000 + 8}, proto::MAX_FRAME}) {
    asio::io_context io;
    vtest::ScriptedStream stream(io.get_executor());
    const auto length = static_cast<std::uint32_t>(len + 1);
    Bytes wire{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
               static_cast<std::uint8_t>(proto::Channel::File)};
    wire.resize(wire.size() + len, 0x5A);
    stream.add_chunk(wire);
    std::optional<proto::Frame> frame;
    const auto sizes = allocations_during([&] {
      auto result = vtest::run_to_end(io, proto::read_frame(stream, proto::MAX_FRAME));
      if (result) frame = std::move(*result);
    });
    ASSERT_TRUE(frame) << len;
    EXPECT_EQ(frame->payload.size(), len);
    EXPECT_EQ(largest(sizes), len);
    std::size_t moved = 0;  // bytes of the payload's earlier buffers, each copied into the next
    for (const auto size : sizes) {
      if (size < len && size >= proto::FRAME_READ_STEP / 2) moved += size;
    }
    EXPECT_LT(moved, len) << len;
  }
}

}  // namespace
