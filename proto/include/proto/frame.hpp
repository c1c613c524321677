#pragma once

// Frames: the unit on every byte stream of the system. A frame is a 32-bit little-endian length (payload + 1),
// one channel byte, then the payload. The reader checks the length and the channel before it allocates or reads
// further, and then grows the payload as its bytes arrive, so a peer that announces a large frame and sends
// little of it makes the reader hold little.

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "runtime/as_tuple.hpp"

namespace proto {

enum class Channel : std::uint8_t { Control = 0, Command = 1, Video = 2, Input = 4, File = 5, Clipboard = 6 };

// "Control", "Command", "Video", "Input", "File", "Clipboard".
std::string_view channel_name(Channel channel);
std::optional<Channel> channel_from_byte(std::uint8_t byte);

inline constexpr std::size_t MAX_FRAME = 0x1000000;
inline constexpr std::size_t LINK_MAX_FRAME = 4096;
inline constexpr std::size_t PREAUTH_MAX_FRAME = 0x10000;
inline constexpr std::size_t FRAME_HEADER = 5;
// The largest first step of a payload read; each later step at most doubles what has arrived. It holds a
// whole file chunk's frame (256 KiB of data and its message head), the largest frame a viewer sends in bulk,
// so such a frame is read in one step, without growing and moving its payload on the way.
inline constexpr std::size_t FRAME_READ_STEP = 0x40000 + 0x100;

struct Frame {
  Channel channel = Channel::Control;
  std::vector<std::uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

struct FrameError {
  struct Io {
    base::IoError error;
  };
  struct TooLarge {
    std::uint64_t length;  // the length field as read: payload + 1
  };
  struct UnknownChannel {
    std::uint8_t byte;
  };
  std::variant<Io, TooLarge, UnknownChannel> v;

  // "io error: …", "frame too large: N", "unknown channel: N".
  std::string text() const;
};

// Io passes through unchanged; the other two become InvalidData carrying their text.
[[nodiscard]] base::IoError frame_error_to_io(const FrameError& error);

namespace detail {
// The header of a frame whose payload has `payload_len` bytes, followed by `head` (the payload's first
// bytes); nullopt when the payload is over MAX_FRAME.
std::optional<std::vector<std::uint8_t>> build_frame(Channel channel, std::span<const std::uint8_t> head,
                                                     std::size_t payload_len);
// The whole frame in one buffer.
inline std::optional<std::vector<std::uint8_t>> build_frame(Channel channel, std::span<const std::uint8_t> payload) {
  return build_frame(channel, payload, payload.size());
}

// The header checks, in reading order: the length field first, then the channel byte.
struct HeaderCheck {
  std::optional<FrameError> error;
  std::size_t payload_len = 0;
};
HeaderCheck check_length(std::uint32_t length, std::size_t max);
std::optional<FrameError> check_channel(std::uint8_t byte);
// How far a payload of `len` bytes is grown once `have` of them have arrived: at most double, the first step
// at most FRAME_READ_STEP, and steps sized back from `len` so that no small step is left at the end.
constexpr std::size_t next_read_size(std::size_t have, std::size_t len) {
  if (have != 0) return std::min(len, 2 * have);
  std::size_t first = len;
  while (first > FRAME_READ_STEP) first = (first + 1) / 2;
  return first;
}
base::IoError payload_too_large();
base::IoError write_zero();

// Asio's transfer_all hands the stream at most 64 KiB per call; this hands it all that is left. A TLS stream
// moves as many records in one call as the socket takes at once, so a large frame costs a few calls (and a
// few passes through the executor) rather than one per 64 KiB.
struct WholeBuffer {
  std::size_t operator()(const std::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};
}  // namespace detail

// Writes one frame, written whole. Fails with InvalidInput "payload exceeds MAX_FRAME" before writing
// anything when the payload is too large. A small frame goes as one buffer; a large one as its header
// with the payload's first FRAME_WRITE_HEAD bytes, then the rest straight from `payload`, so that it is
// not copied whole and the head still fills a TLS record.
inline constexpr std::size_t FRAME_WRITE_HEAD = 0x4000 - FRAME_HEADER;
template <class Stream>
asio::awaitable<base::Result<void>> write_frame(Stream& stream, Channel channel,
                                                std::span<const std::uint8_t> payload) {
  const auto head_len = payload.size() > 4 * FRAME_WRITE_HEAD ? FRAME_WRITE_HEAD : payload.size();
  auto buffer = detail::build_frame(channel, payload.first(head_len), payload.size());
  if (!buffer) co_return std::unexpected(detail::payload_too_large());
  const auto rest = payload.subspan(head_len);
  const std::array<asio::const_buffer, 2> frame{asio::buffer(*buffer), asio::buffer(rest.data(), rest.size())};
  auto [ec, n] = co_await asio::async_write(stream, frame, detail::WholeBuffer{}, rt::AS_TUPLE);
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  if (n != buffer->size() + rest.size()) co_return std::unexpected(detail::write_zero());
  co_return base::Result<void>{};
}

// Whether a payload of `len` bytes is read into a spare buffer of `capacity` bytes: only one it fills at
// least half of, so that a small frame never holds on to a large buffer.
constexpr bool fits_spare(std::size_t len, std::size_t capacity) { return len <= capacity && len > capacity / 2; }

// Reads exactly one frame whose payload is at most min(max, MAX_FRAME) bytes. Never reads past its frame.
// With `spare`, a payload that fits it (fits_spare) is read into its storage, which the frame then owns and
// `spare` is left empty: a reader that is handed back the buffers of its large frames reads each into one of
// them, with no fresh allocation and no zeroing. A spare's old bytes never show: the payload is cut to its
// length and read whole, or the frame fails.
template <class Stream>
asio::awaitable<std::expected<Frame, FrameError>> read_frame(Stream& stream, std::size_t max,
                                                             std::vector<std::uint8_t>* spare = nullptr) {
  const auto fail_io = [](const std::error_code& ec) {
    return std::unexpected(FrameError{FrameError::Io{base::io_error_from(ec)}});
  };
  std::uint8_t header[4];
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), rt::AS_TUPLE);
  if (ec) co_return fail_io(ec);
  const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                               std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
  const auto checked = detail::check_length(length, max);
  if (checked.error) co_return std::unexpected(*checked.error);

  std::uint8_t channel_byte = 0;
  std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(&channel_byte, 1), rt::AS_TUPLE);
  if (ec) co_return fail_io(ec);
  if (auto bad = detail::check_channel(channel_byte)) co_return std::unexpected(*bad);

  Frame frame{static_cast<Channel>(channel_byte), {}};
  const std::size_t len = checked.payload_len;
  if (spare != nullptr && fits_spare(len, spare->capacity())) {
    frame.payload = std::exchange(*spare, {});
    frame.payload.resize(len);  // the buffers of equal frames come back at this size: nothing to fill
    std::tie(ec, n) =
        co_await asio::async_read(stream, asio::buffer(frame.payload), detail::WholeBuffer{}, rt::AS_TUPLE);
    if (ec) co_return fail_io(ec);
    co_return frame;
  }
  while (frame.payload.size() < len) {
    const std::size_t have = frame.payload.size();
    const std::size_t next = detail::next_read_size(have, len);
    frame.payload.reserve(next);  // exactly: each step moves what has arrived once, the last one not at all
    frame.payload.resize(next);
    std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(frame.payload.data() + have, next - have),
                                                detail::WholeBuffer{}, rt::AS_TUPLE);
    if (ec) co_return fail_io(ec);
  }
  co_return frame;
}

}  // namespace proto
