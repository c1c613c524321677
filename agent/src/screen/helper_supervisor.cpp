#include "screen/helper_supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "proto/frame.hpp"
#include "screen/screen_texts.hpp"

namespace agent::screen {

namespace {

constexpr std::uint32_t MAX_DOUBLINGS = 4;

}  // namespace

base::MonoClock::duration relaunch_delay(base::MonoClock::duration base, std::uint32_t failures) {
  return base * (1u << std::min(failures, MAX_DOUBLINGS));
}

bool SeenNames::alert(const std::vector<std::string>& names, base::MonoTime now) const {
  if (seen_.empty()) return !names.empty();
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    const auto it = seen_.find(name);
    return it == seen_.end() || now - it->second >= memory_;
  });
}

void SeenNames::mark(const std::string& name, base::MonoTime now) { seen_[name] = now; }

void SeenNames::prune(base::MonoTime now) {
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= memory_; });
}

asio::awaitable<void> read_helper_pipe(std::shared_ptr<HelperPipe> pipe, std::shared_ptr<HelperPipeSink> sink,
                                       std::uint64_t generation) {
  for (;;) {
    auto frame = co_await proto::read_frame(*pipe, proto::MAX_FRAME);
    std::string failure;
    if (!frame) {
      failure = proto::frame_error_to_io(frame.error()).text;
    } else if (frame->channel != proto::Channel::Control) {
      failure = fmt::format(proto::HELPER_PIPE_WRONG_CHANNEL, proto::channel_name(frame->channel));
    } else {
      auto msg = proto::decode_helper_msg(frame->payload);
      if (!msg) {
        failure = fmt::format(proto::HELPER_PIPE_BAD_MESSAGE, proto::decode_error_text(msg.error()));
      } else {
        if (!sink->message(generation, std::move(*msg))) co_return;
        continue;
      }
    }
    sink->failed(generation, std::move(failure));
    co_return;
  }
}

asio::awaitable<void> write_helper_pipe(std::shared_ptr<HelperPipe> pipe, HelperQueue::Receiver queue,
                                        std::shared_ptr<HelperPipeSink> sink, std::uint64_t generation) {
  for (;;) {
    auto next = co_await queue.async_pop();
    if (!next) {
      // The link was released and everything queued is written: the helper reads the end of its pipe and
      // ends by itself, letting go of what the viewers held down.
      asio::error_code ignored;
      pipe->shutdown(HelperPipe::shutdown_send, ignored);
      co_return;
    }
    const auto payload = proto::encode_agent_msg(*next);
    auto written = co_await proto::write_frame(*pipe, proto::Channel::Control, payload);
    if (!written) {
      sink->failed(generation, fmt::format(PIPE_WRITE, written.error().text));
      co_return;
    }
  }
}

}  // namespace agent::screen
