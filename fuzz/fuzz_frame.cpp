// The frame reader over a stream that delivers the input in pieces. The first byte picks the piece size and
// the reader's limit; the rest is the stream. Every frame read must be exactly the bytes it took, and the
// reader never takes a byte past the frame it reports (or past the header it refused).
#include <algorithm>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/frame.hpp"
#include "testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace {

constexpr std::size_t LIMITS[] = {proto::MAX_FRAME, proto::PREAUTH_MAX_FRAME, proto::LINK_MAX_FRAME, 16};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3F) * 37;
  const std::size_t max = LIMITS[data[0] >> 6];
  const std::span<const std::uint8_t> wire(data + 1, size - 1);

  asio::io_context io;
  vtest::ScriptedStream stream(io.get_executor());
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    const auto end = std::min(wire.size(), at + piece);
    stream.add_chunk(std::vector<std::uint8_t>(wire.begin() + at, wire.begin() + end));
  }
  for (;;) {
    const std::size_t before = stream.bytes_read();
    const auto frame = vtest::run_to_end(io, proto::read_frame(stream, max));
    const std::size_t took = stream.bytes_read() - before;
    if (!frame) {
      if (std::holds_alternative<proto::FrameError::TooLarge>(frame.error().v)) check(took == 4);
      if (std::holds_alternative<proto::FrameError::UnknownChannel>(frame.error().v))
        check(took == proto::FRAME_HEADER);
      break;
    }
    check(frame->payload.size() <= max);
    const auto encoded = proto::detail::build_frame(frame->channel, frame->payload);
    check(encoded && encoded->size() == took);
    check(std::equal(encoded->begin(), encoded->end(), wire.begin() + static_cast<std::ptrdiff_t>(before)));
  }
  return 0;
}
