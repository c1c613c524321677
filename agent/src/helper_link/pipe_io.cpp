// The agent's reader and writer of the helper pipe.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "agent/helper_launcher.hpp"
#include "proto/frame.hpp"

namespace agent {

base::Result<HelperPipeHalves> split_helper_pipe(HelperPipe pipe) {
  const int dup = ::fcntl(pipe.native_handle(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::unexpected(base::IoError::from_errno(errno));
  HelperPipe write(pipe.get_executor());
  std::error_code ec;
  write.assign(asio::local::stream_protocol(), dup, ec);
  if (ec) {
    ::close(dup);
    return std::unexpected(base::io_error_from(ec));
  }
  return HelperPipeHalves{std::move(pipe), std::move(write)};
}

asio::awaitable<base::Result<proto::HelperToAgent>> read_helper_message(HelperPipe& pipe) {
  auto frame = co_await proto::read_frame(pipe, proto::MAX_FRAME);
  if (!frame) co_return std::unexpected(proto::frame_error_to_io(frame.error()));
  if (frame->channel != proto::Channel::Control) {
    co_return base::io_fail(base::IoKind::InvalidData,
                            fmt::format(proto::HELPER_PIPE_WRONG_CHANNEL, proto::channel_name(frame->channel)));
  }
  auto msg = proto::decode_helper_msg(frame->payload);
  if (!msg) {
    co_return base::io_fail(base::IoKind::InvalidData,
                            fmt::format(proto::HELPER_PIPE_BAD_MESSAGE, proto::decode_error_text(msg.error())));
  }
  co_return std::move(*msg);
}

asio::awaitable<base::Result<void>> write_helper_message(HelperPipe& pipe, proto::AgentToHelper msg) {
  const auto payload = proto::encode_agent_msg(msg);
  auto written = co_await proto::write_frame(pipe, proto::Channel::Control, payload);
  co_return written;
}

}  // namespace agent
