#pragma once

// A helper of the tests' own on the far end of a socket pair, handed out by a fake launcher.

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/helper_launcher.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/spawn.hpp"

namespace agent::screen::test {

namespace to_helper = proto::agent_to_helper;
namespace from_helper = proto::helper_to_agent;

// The far end of every pipe the fake launcher hands out: it records what the agent sends and answers Start with
// a stream header and one keyframe. With `fps`, it then sends a packet that often while it holds credits, a
// keyframe when one was asked for; `packet` makes each packet's data (by default 2000 filler bytes).
struct HelperScript {
  int fps = 0;
  from_helper::StreamStart header{640, 480, "fake"};
  std::function<proto::Bytes(bool keyframe)> packet;
  std::atomic<int> packets{0};
  std::atomic<int> keyframes{0};
  // Set by the pipe's reader, read by the pacer; both run on the pipe's strand.
  std::uint32_t credits = 0;
  bool keyframe_wanted = false;

  std::mutex mutex;
  std::vector<proto::AgentToHelper> received;
  std::shared_ptr<HelperPipe> current;
  std::atomic<int> launches{0};
  std::atomic<int> ended{0};

  std::vector<proto::AgentToHelper> messages() {
    std::lock_guard lock(mutex);
    return received;
  }
  template <class T>
  std::vector<T> messages_of() {
    std::vector<T> out;
    for (const auto& m : messages()) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
  // Closes the running helper's end, as a helper that dies does.
  void kill() {
    std::shared_ptr<HelperPipe> pipe;
    {
      std::lock_guard lock(mutex);
      pipe = current;
    }
    asio::post(pipe->get_executor(), [pipe] {
      asio::error_code ignored;
      pipe->close(ignored);
    });
  }
};

inline asio::awaitable<void> send_helper_msg(HelperPipe& pipe, proto::HelperToAgent msg) {
  const auto payload = proto::encode_helper_msg(msg);
  auto written = co_await proto::write_frame(pipe, proto::Channel::Control, payload);
  EXPECT_TRUE(written.has_value());
}

inline asio::awaitable<void> pace_packets(std::shared_ptr<HelperPipe> pipe, std::shared_ptr<HelperScript> script) {
  asio::steady_timer timer(pipe->get_executor());
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(1000 / script->fps));
    auto [ec] = co_await timer.async_wait(rt::AS_TUPLE);
    if (ec || !pipe->is_open()) co_return;
    if (script->credits == 0) continue;
    --script->credits;
    const bool key = script->keyframe_wanted;
    script->keyframe_wanted = false;
    proto::HelperToAgent packet =
        from_helper::Packet{key, script->packet ? script->packet(key) : proto::Bytes(2000, 0x17)};
    const auto payload = proto::encode_helper_msg(packet);
    auto written = co_await proto::write_frame(*pipe, proto::Channel::Control, payload);
    if (!written) co_return;
    ++script->packets;
    if (key) ++script->keyframes;
  }
}

inline asio::awaitable<void> fake_helper(std::shared_ptr<HelperPipe> pipe, std::shared_ptr<HelperScript> script) {
  for (;;) {
    auto frame = co_await proto::read_frame(*pipe, proto::MAX_FRAME);
    if (!frame) break;
    auto msg = proto::decode_agent_msg(frame->payload);
    if (!msg) break;
    const bool start = std::holds_alternative<to_helper::Start>(*msg);
    if (const auto* grant = std::get_if<to_helper::AddCredits>(&*msg)) script->credits += grant->count;
    if (std::holds_alternative<to_helper::RequestKeyframe>(*msg)) script->keyframe_wanted = true;
    {
      std::lock_guard lock(script->mutex);
      script->received.push_back(std::move(*msg));
    }
    if (start) {
      proto::HelperToAgent header = script->header;
      co_await send_helper_msg(*pipe, std::move(header));
      if (script->fps > 0) {
        script->keyframe_wanted = true;
        rt::spawn(pipe->get_executor(), pace_packets(pipe, script));
      } else {
        proto::HelperToAgent keyframe = from_helper::Packet{true, proto::Bytes(64, 0x17)};
        co_await send_helper_msg(*pipe, std::move(keyframe));
      }
    }
  }
  ++script->ended;
}

class FakeLauncher final : public HelperLauncher {
 public:
  explicit FakeLauncher(std::shared_ptr<HelperScript> script) : script_(std::move(script)) {}
  asio::awaitable<base::Result<HelperProcess>> launch() const override {
    const auto ex = co_await asio::this_coro::executor;
    HelperPipe agent_end(ex);
    auto helper_end = std::make_shared<HelperPipe>(ex);
    asio::local::connect_pair(agent_end, *helper_end);
    {
      std::lock_guard lock(script_->mutex);
      script_->current = helper_end;
    }
    ++script_->launches;
    rt::spawn(ex, fake_helper(helper_end, script_));
    co_return HelperProcess{std::nullopt, std::nullopt, std::move(agent_end)};
  }
  std::optional<std::uint32_t> console_session() const override { return std::nullopt; }

 private:
  std::shared_ptr<HelperScript> script_;
};

}  // namespace agent::screen::test
