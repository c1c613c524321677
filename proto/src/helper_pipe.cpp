#include "proto/helper_pipe.hpp"

#include <fmt/format.h>

#include "proto/codec.hpp"

namespace proto {

template <class Msg>
base::Result<Msg> pipe_message(std::expected<Frame, FrameError> frame) {
  if (!frame) return std::unexpected(frame_error_to_io(frame.error()));
  if (frame->channel != Channel::Control) {
    return base::io_fail(base::IoKind::InvalidData,
                         fmt::format(HELPER_PIPE_WRONG_CHANNEL, channel_name(frame->channel)));
  }
  auto msg = decode_payload<Msg>(frame->payload);
  if (!msg) {
    return base::io_fail(base::IoKind::InvalidData,
                         fmt::format(HELPER_PIPE_BAD_MESSAGE, decode_error_text(msg.error())));
  }
  return std::move(*msg);
}

template base::Result<AgentToHelper> pipe_message<AgentToHelper>(std::expected<Frame, FrameError>);
template base::Result<HelperToAgent> pipe_message<HelperToAgent>(std::expected<Frame, FrameError>);

}  // namespace proto
