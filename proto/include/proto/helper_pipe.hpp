#pragma once

// Reading the helper pipe, the same at both ends: one frame of at most MAX_FRAME bytes, on Control, holding one
// whole message. The agent reads HelperToAgent, the helper AgentToHelper.

#include <asio/awaitable.hpp>
#include <expected>

#include "base/io_error.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"

namespace proto {

// The message of a frame read from the helper pipe. A frame error comes as frame_error_to_io gives it (the peer
// closing its end is UnexpectedEof); a frame on another channel than Control is InvalidData
// HELPER_PIPE_WRONG_CHANNEL, a payload that does not decode InvalidData HELPER_PIPE_BAD_MESSAGE. For AgentToHelper
// and HelperToAgent.
template <class Msg>
[[nodiscard]] base::Result<Msg> pipe_message(std::expected<Frame, FrameError> frame);

// Reads the next message from the helper pipe.
template <class Msg, class Stream>
asio::awaitable<base::Result<Msg>> read_pipe_message(Stream& stream) {
  auto frame = co_await read_frame(stream, MAX_FRAME);
  co_return pipe_message<Msg>(std::move(frame));
}

}  // namespace proto
