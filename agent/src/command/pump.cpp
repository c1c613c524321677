#include "command/pump.hpp"

#include <array>
#include <asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "command/output_lines.hpp"
#include "runtime/race.hpp"

namespace agent::command {

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> readable(std::shared_ptr<OutputSource> source) { co_await source->wait_readable(); }

asio::awaitable<void> cancelled(rt::CancellationToken token) { co_await token.async_wait(); }

asio::awaitable<void> until(Clock::time_point deadline) {
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Stream {
  std::shared_ptr<OutputSource> source;
  OutputLineBuffer lines;
  bool open = true;
  std::array<std::uint8_t, READ_BLOCK> block{};

  // One read, if one is ready: true when it changed something (bytes or the end).
  bool read_into(std::uint32_t id, std::vector<OutgoingFrame>& out) {
    if (!open) return false;
    const auto r = source->try_read(block);
    if (r.status == ReadStatus::NotReady) return false;
    if (r.status == ReadStatus::Data) {
      out = chunk_command_output(lines, id, std::string_view(reinterpret_cast<const char*>(block.data()), r.size));
    } else {
      close(id, out);
    }
    return true;
  }

  void close(std::uint32_t id, std::vector<OutgoingFrame>& out) {
    if (open) source->close();
    open = false;
    auto rest = flush_command_output(lines, id);
    out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  }
};

}  // namespace

asio::awaitable<PumpOutcome> pump_command_output(PumpArgs args) {
  // Both buffers are large; the pump lives on the heap with its coroutine frame anyway.
  auto out = std::make_unique<Stream>();
  auto err = std::make_unique<Stream>();
  out->source = args.stdout_source;
  out->lines = OutputLineBuffer{proto::OutputStream::Stdout, args.code_page};
  err->source = args.stderr_source;
  err->lines = OutputLineBuffer{proto::OutputStream::Stderr, args.code_page};
  // One converter for the job's life, both streams on it: the pump uses them one at a time.
  out->lines.decoder = std::make_shared<platform::CodePageDecoder>(args.code_page);
  err->lines.decoder = out->lines.decoder;
  std::optional<Clock::time_point> deadline;

  for (;;) {
    if (!out->open && !err->open) co_return PumpOutcome::Finished;
    std::vector<OutgoingFrame> produced;
    // One step per wake-up, checked in this order.
    if (args.token.is_cancelled()) co_return PumpOutcome::Cancelled;
    if (!deadline && args.exited.is_cancelled()) {
      deadline = Clock::now() + args.drain;
      continue;
    }
    // A passed deadline comes before the reads: output that never pauses must not hold it off.
    if (deadline && Clock::now() >= *deadline) {
      out->close(args.id, produced);
      err->close(args.id, produced);
    } else if (!out->read_into(args.id, produced) && !err->read_into(args.id, produced)) {
      auto exited = deadline ? rt::never() : cancelled(args.exited);
      auto out_ready = out->open ? readable(out->source) : rt::never();
      auto err_ready = err->open ? readable(err->source) : rt::never();
      auto timeout = deadline ? until(*deadline) : rt::never();
      auto woken = rt::first_of(cancelled(args.token), std::move(exited), std::move(out_ready), std::move(err_ready),
                                std::move(timeout));
      co_await std::move(woken);
      continue;
    }
    for (auto& frame : produced) {
      const auto sent = co_await send_watching(args.outgoing, args.token, std::move(frame));
      if (sent == SendOutcome::Cancelled) co_return PumpOutcome::Cancelled;
      if (sent == SendOutcome::Closed) co_return PumpOutcome::Finished;
    }
  }
}

}  // namespace agent::command
