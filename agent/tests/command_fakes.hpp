#pragma once

// Scripted output streams and process ends for the pump and the job task.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "command/command_child.hpp"
#include "command/output_lines.hpp"
#include "proto/agent_msg.hpp"

namespace agent::command::testing {

// Hands out its chunks one read at a time; nullopt is the end of the stream.
class FakeSource final : public OutputSource {
 public:
  explicit FakeSource(std::deque<std::optional<std::string>> items = {}) : items_(std::move(items)) {}
  void push(std::optional<std::string> item) { items_.push_back(std::move(item)); }
  // Once the scripted items are used up, every read yields this (output that never pauses).
  void repeat_forever(std::string chunk) { forever_ = std::move(chunk); }
  bool closed() const { return closed_; }

  ReadOutcome try_read(std::span<std::uint8_t> buffer) override {
    if (closed_) return {ReadStatus::End, 0};
    if (items_.empty() && forever_) items_.push_back(*forever_);
    if (items_.empty()) return {ReadStatus::NotReady, 0};
    auto item = std::move(items_.front());
    items_.pop_front();
    if (!item) return {ReadStatus::End, 0};
    const auto n = std::min(buffer.size(), item->size());
    std::memcpy(buffer.data(), item->data(), n);
    if (n < item->size()) items_.push_front(item->substr(n));
    return {ReadStatus::Data, n};
  }
  asio::awaitable<void> wait_readable() override {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (items_.empty() && !closed_) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
  void close() override { closed_ = true; }

 private:
  std::deque<std::optional<std::string>> items_;
  std::optional<std::string> forever_;
  bool closed_ = false;
};

class FakeExit final : public ExitSource {
 public:
  std::optional<std::int32_t> code_now;
  std::optional<std::int32_t> code() override { return code_now; }
  asio::awaitable<void> wait() override {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!code_now) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
};

struct Seen {
  std::string kind;  // "out", "err", "exit", "error"
  std::string text;
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.kind << ":" << s.text; }

inline std::optional<Seen> seen_of(const proto::CommandMsg& msg) {
  if (const auto* o = std::get_if<proto::command::Output>(&msg)) {
    return Seen{o->stream == proto::OutputStream::Stdout ? "out" : "err", o->text};
  }
  if (const auto* e = std::get_if<proto::command::Exit>(&msg)) return Seen{"exit", std::to_string(e->code)};
  if (const auto* e = std::get_if<proto::command::Error>(&msg)) return Seen{"error", e->message};
  return std::nullopt;
}

}  // namespace agent::command::testing
