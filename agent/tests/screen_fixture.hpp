#pragma once

// A screen session driven by hand: fake ports, viewers with real bounded queues, the helper's queue read back,
// and a clock that moves only when told to.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/frame.hpp"
#include "screen/session_core.hpp"

namespace agent::screen::test {

using namespace std::chrono_literals;

struct FakePorts final : ScreenPorts {
  std::vector<std::uint64_t> launches;
  std::optional<std::uint32_t> console;
  base::Result<void> sas = send_sas_unavailable();
  void launch(std::uint64_t generation) override { launches.push_back(generation); }
  std::optional<std::uint32_t> console_session() override { return console; }
  base::Result<void> send_sas() override { return sas; }
};

// Counts the holds that are still alive, so a test sees when the session lets a helper go.
struct CountedHold final : helper_link::HelperHold {
  explicit CountedHold(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~CountedHold() override { --*alive_; }
  std::shared_ptr<int> alive_;
};

struct TestViewer {
  std::optional<OutgoingQueue::Receiver> rx;
  // Everything queued on Video since the last call, decoded.
  std::vector<proto::VideoMsg> video() {
    std::vector<proto::VideoMsg> out;
    while (auto frame = rx->try_pop()) {
      if (frame->channel != proto::Channel::Video) continue;
      auto msg = proto::decode_video_msg(frame->payload);
      EXPECT_TRUE(msg.has_value());
      if (msg) out.push_back(std::move(*msg));
    }
    return out;
  }
  std::vector<OutgoingFrame> frames() {
    std::vector<OutgoingFrame> out;
    while (auto frame = rx->try_pop()) out.push_back(std::move(*frame));
    return out;
  }
};

inline ScreenSessionParams test_params() { return ScreenSessionParams{}; }

class SessionFixture {
 public:
  explicit SessionFixture(ScreenSessionParams params = test_params(), bool clipboard = true, bool privacy = true)
      : session(ports, params, clipboard, privacy, now) {}

  void advance(Duration d) { now += d; }
  void handle(SessionEvent e) { session.handle(std::move(e), now); }
  void tick() { session.tick(now); }

  std::uint64_t join(const std::string& name, std::size_t capacity = 256) {
    const auto id = next_id++;
    auto [tx, rx] = OutgoingQueue::make(capacity);
    viewers[id].rx.emplace(std::move(rx));
    tokens[id] = rt::CancellationToken{};
    handle(event::ViewerJoined{id, name, std::move(tx), tokens[id]});
    return id;
  }
  void leave(std::uint64_t id) { handle(event::ViewerLeft{id}); }
  void control(std::uint64_t id, proto::VideoMsg msg) { handle(event::ViewerControl{id, std::move(msg)}); }
  void watch(std::uint64_t id) { control(id, proto::video::StartView{}); }
  void input(std::uint64_t id, proto::InputMsg e) { handle(event::ViewerInput{id, std::move(e)}); }

  // Completes the launch that is running with a helper.
  void launched(std::optional<std::uint32_t> console = std::nullopt) {
    auto [tx, rx] = helper_link::HelperQueue::make();
    helper_rx.emplace(std::move(rx));
    generation = ports.launches.back();
    handle(event::HelperLaunched{
        AttachedHelper{generation, console,
                       helper_link::HelperConnection(std::move(tx), std::make_unique<CountedHold>(helpers_alive))}});
  }
  void launch_failed(base::IoKind kind, std::string text) {
    handle(event::HelperLaunched{base::io_fail(kind, std::move(text))});
  }
  void from_helper(proto::HelperToAgent msg) { handle(event::HelperMessage{generation, std::move(msg)}); }
  void stream_start() { from_helper(proto::helper_to_agent::StreamStart{1920, 1080, "x264"}); }
  void packet(bool keyframe, std::size_t size = 100) {
    from_helper(proto::helper_to_agent::Packet{keyframe, proto::Bytes(size, 0x42)});
  }
  void pipe_error(std::string text) { handle(event::HelperPipeError{generation, std::move(text)}); }

  // Everything queued for the helper since the last call.
  std::vector<proto::AgentToHelper> to_helper() {
    std::vector<proto::AgentToHelper> out;
    if (!helper_rx) return out;
    while (auto msg = helper_rx->try_pop()) out.push_back(std::move(*msg));
    return out;
  }
  // A viewer that watches a running stream, with what it received so far read away.
  std::uint64_t streaming_viewer(const std::string& name) {
    const auto id = join(name);
    if (!session.state().helper) launched();
    watch(id);
    stream_start();
    (void)viewers[id].video();
    (void)to_helper();
    return id;
  }
  const ViewerState& state_of(std::uint64_t id) const { return session.state().viewers.at(id); }

  FakePorts ports;
  MonoTime now = MonoTime(std::chrono::hours(1000));
  ScreenSession session;
  std::map<std::uint64_t, TestViewer> viewers;
  std::map<std::uint64_t, rt::CancellationToken> tokens;
  std::optional<helper_link::HelperQueue::Receiver> helper_rx;
  std::uint64_t generation = 0;
  std::shared_ptr<int> helpers_alive = std::make_shared<int>(0);
  std::uint64_t next_id = 1;
};

// The messages of one kind, in order.
template <class T, class Msg>
std::vector<T> only(const std::vector<Msg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs) {
    if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
  }
  return out;
}

}  // namespace agent::screen::test
