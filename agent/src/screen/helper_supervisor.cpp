#include "screen/helper_supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>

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
    auto msg = co_await read_helper_message(*pipe);
    if (!msg) {
      sink->failed(generation, std::move(msg.error().text));
      co_return;
    }
    if (!sink->message(generation, std::move(*msg))) co_return;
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
    auto written = co_await write_helper_message(*pipe, std::move(*next));
    if (!written) {
      sink->failed(generation, fmt::format(PIPE_WRITE, written.error().text));
      co_return;
    }
  }
}

}  // namespace agent::screen
