#include "main_loop.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include "base/random.hpp"
#include "platform/local_socket.hpp"
#include "proto/frame.hpp"
#include "proto/helper_pipe.hpp"
#include "runtime/race.hpp"

namespace helper {

namespace {
std::mutex display_name_mutex;
std::optional<std::string> display_name_value;
}  // namespace

void set_display_name(std::string name) {
  std::lock_guard lock(display_name_mutex);
  if (!display_name_value) display_name_value = std::move(name);
}

std::string display_name() {
  std::lock_guard lock(display_name_mutex);
  return display_name_value.value_or("Pelloquarden");
}

asio::awaitable<void> read_agent_pipe(std::shared_ptr<Pipe> pipe, rt::AsyncQueue<InboxItem>::Sender inbox) {
  for (;;) {
    auto msg = co_await proto::read_pipe_message<proto::AgentToHelper>(*pipe);
    if (!msg) {
      if (msg.error().kind != base::IoKind::InvalidData) co_return;  // the agent went away: the inbox closes
      auto pushed =
          co_await inbox.async_push(InboxItem(fmt::format(fmt::runtime(PIPE_FORMAT_VIOLATION), msg.error().text)));
      (void)pushed;  // the loop may have gone; the end is the same
      co_return;
    }
    auto pushed = co_await inbox.async_push(InboxItem(std::move(*msg)));
    if (!pushed) co_return;
  }
}

namespace {

struct Sources {
  rt::AsyncQueue<InboxItem>::Receiver inbox;
  rt::AsyncQueue<proto::HelperToAgent>::Receiver capture;
  rt::AsyncQueue<std::string>::Receiver clipboard;
  rt::AsyncQueue<std::monostate>::Receiver disconnects;
};

// One item from whichever source has one, starting at a random source and going round.
using Next = std::variant<std::optional<InboxItem>, std::optional<proto::HelperToAgent>, std::string, std::monostate>;

std::optional<Next> try_next(Sources& s) {
  const auto start = static_cast<int>(base::random_u64() % 4);
  for (int i = 0; i < 4; ++i) {
    switch ((start + i) % 4) {
      case 0:
        if (auto item = s.inbox.try_pop()) return Next(std::in_place_index<0>, std::move(item));
        if (s.inbox.is_ended()) return Next(std::in_place_index<0>, std::nullopt);
        break;
      case 1:
        if (auto item = s.capture.try_pop()) return Next(std::in_place_index<1>, std::move(item));
        if (s.capture.is_ended()) return Next(std::in_place_index<1>, std::nullopt);
        break;
      case 2:  // closed: skipped
        if (auto item = s.clipboard.try_pop()) return Next(std::in_place_index<2>, std::move(*item));
        break;
      case 3:
        if (auto item = s.disconnects.try_pop()) return Next(std::in_place_index<3>, std::monostate{});
        break;
    }
  }
  return std::nullopt;
}

asio::awaitable<Next> next_item(Sources& s) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto next = try_next(s)) co_return std::move(*next);
    auto inbox = s.inbox.async_wait_nonempty(ex);
    auto capture = s.capture.async_wait_nonempty(ex);
    auto clipboard = s.clipboard.async_wait_nonempty(ex);
    auto disconnects = s.disconnects.async_wait_nonempty(ex);
    // Ended side queues wake at once; wait only on those that can still bring something.
    if (s.clipboard.is_ended() && s.disconnects.is_ended()) {
      auto woke = co_await rt::first_of(std::move(inbox), std::move(capture));
      (void)woke;
    } else if (s.clipboard.is_ended()) {
      auto woke = co_await rt::first_of(std::move(inbox), std::move(capture), std::move(disconnects));
      (void)woke;
    } else {
      auto woke =
          co_await rt::first_of(std::move(inbox), std::move(capture), std::move(clipboard), std::move(disconnects));
      (void)woke;
    }
  }
}

// A write failure ends the loop: quietly when the agent went away, as an error otherwise.
std::optional<LoopResult> write_failed(const base::IoError& error) {
  if (error.kind == base::IoKind::BrokenPipe || error.kind == base::IoKind::ConnectionReset) return LoopResult{};
  return std::unexpected(error.text);
}

asio::awaitable<std::optional<LoopResult>> write_all(std::shared_ptr<Pipe> pipe,
                                                     std::vector<proto::HelperToAgent> replies) {
  for (const auto& reply : replies) {
    const auto payload = proto::encode_helper_msg(reply);
    auto written = co_await proto::write_frame(*pipe, proto::Channel::Control, payload);
    if (!written) co_return write_failed(written.error());
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<LoopResult> run_helper_loop(std::shared_ptr<Pipe> pipe, std::shared_ptr<Desktop> desktop) {
  auto ex = co_await asio::this_coro::executor;
  auto [inbox_tx, inbox_rx] = rt::AsyncQueue<InboxItem>::make(PIPE_INBOX_CAPACITY);
  asio::co_spawn(ex, read_agent_pipe(pipe, std::move(inbox_tx)), asio::detached);

  auto [capture_tx, capture_rx] = rt::AsyncQueue<proto::HelperToAgent>::make(CAPTURE_OUTBOX_CAPACITY);
  auto capture = desktop->start_screen_capture(std::move(capture_tx));
  if (!capture) {
    pipe->close();
    co_return std::unexpected(std::string(CAPTURE_NOT_STARTED));
  }
  auto input = desktop->start_input();
  auto [clip_tx, clip_rx] = rt::AsyncQueue<std::string>::make();
  // The callbacks hold the only senders, so a part that never started leaves its queue closed.
  auto clipboard = desktop->start_clipboard(CLIPBOARD_MAX_BYTES, [tx = std::move(clip_tx)](std::string text) {
    (void)tx.try_push(std::move(text));  // dropped once the loop is gone
  });
  std::unique_ptr<Clipboard> clip = clipboard ? std::move(*clipboard) : nullptr;
  auto [click_tx, click_rx] = rt::AsyncQueue<std::monostate>::make();
  HelperCore core(*desktop, **capture, *input, clip.get(),
                  [tx = std::move(click_tx)] { (void)tx.try_push(std::monostate{}); });

  Sources sources{std::move(inbox_rx), std::move(capture_rx), std::move(clip_rx), std::move(click_rx)};
  std::optional<LoopResult> result;
  while (!result) {
    auto next = co_await next_item(sources);
    std::vector<proto::HelperToAgent> replies;
    if (auto* from_agent = std::get_if<0>(&next)) {
      if (!*from_agent) {
        result = LoopResult{};
      } else if (auto* invalid = std::get_if<std::string>(&**from_agent)) {
        result = std::unexpected(*invalid);
      } else {
        auto step = core.handle(std::get<proto::AgentToHelper>(**from_agent));
        replies = std::move(step.replies);
        result = std::move(step.end);
      }
    } else if (auto* captured = std::get_if<1>(&next)) {
      if (!*captured) {
        result = std::unexpected(std::string(CAPTURE_ENDED));
      } else {
        replies.push_back(std::move(**captured));
      }
    } else if (auto* text = std::get_if<2>(&next)) {
      replies.push_back(proto::helper_to_agent::ClipboardText{std::move(*text)});
    } else {
      replies.push_back(proto::helper_to_agent::DisconnectAll{});
    }
    auto failed = co_await write_all(pipe, std::move(replies));
    if (failed && (!result || *result)) result = std::move(failed);
  }

  core.shut_down();
  clip.reset();
  sources.capture.drop();
  capture->reset();
  pipe->close();  // the reader ends
  co_return std::move(*result);
}

asio::awaitable<LoopResult> run_helper(std::string path, std::shared_ptr<Desktop> desktop) {
  auto ex = co_await asio::this_coro::executor;
  auto fd = platform::connect_local_socket(path);
  if (!fd) co_return std::unexpected(fmt::format(fmt::runtime(PIPE_OPEN_FAILED), fd.error().text));
  auto pipe = std::make_shared<Pipe>(ex);
  std::error_code ec;
  pipe->assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) co_return std::unexpected(fmt::format(fmt::runtime(PIPE_OPEN_FAILED), base::io_error_from(ec).text));
  (void)fd->release();
  auto result = co_await run_helper_loop(std::move(pipe), std::move(desktop));
  co_return result;
}

LoopResult run_helper_on_this_thread(const std::string& path, std::shared_ptr<Desktop> desktop) {
  asio::io_context io(1);
  std::optional<LoopResult> result;
  asio::co_spawn(io, run_helper(path, std::move(desktop)), [&](std::exception_ptr error, LoopResult r) {
    if (error) std::rethrow_exception(error);
    result = std::move(r);
  });
  io.run();
  if (!result) return std::unexpected(fmt::format(fmt::runtime(RUNTIME_FAILED), "the loop did not end"));
  return std::move(*result);
}

}  // namespace helper
