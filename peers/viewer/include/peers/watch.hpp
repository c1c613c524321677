#pragma once

// Watching the PC's screen over a logged-in agent session: StartView, every VideoFrame acknowledged as it
// arrives, the H.264 stream kept in a file as it came and decoded, then StopView.
//
//   peers::WatchOptions options{.duration = 5s, .h264_path = "screen.h264", .png_path = "screen.png"};
//   options.on_message = [](const proto::VideoMsg& m) { ... };  // StreamStart, Stats, Unavailable, ...
//   auto report = peers::watch_screen(*agent, options);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "peers/h264_decoder.hpp"
#include "peers/viewer.hpp"
#include "proto/agent_msg.hpp"

namespace peers {

struct WatchOptions {
  milliseconds duration{5000};
  std::optional<std::string> h264_path;  // every VideoFrame's data in arrival order
  std::optional<std::string> png_path;   // the last decoded picture, written at the end
  // Every Video message other than VideoFrame, as it arrives.
  std::function<void(const proto::VideoMsg&)> on_message;
  // Every decoded picture, with the time its VideoFrame arrived.
  std::function<void(const Picture&, std::chrono::steady_clock::time_point received)> on_picture;
};

struct WatchReport {
  std::vector<proto::video::StreamStart> stream_starts;
  std::vector<proto::video::Stats> stats;
  std::vector<proto::video::Unavailable> unavailable;
  std::uint32_t frames = 0;
  std::uint32_t keyframes = 0;
  std::uint32_t decoded = 0;  // pictures that came out of the decoder
  std::vector<std::string> decode_errors;
  bool keyframe_first = false;  // the first VideoFrame was a keyframe
  std::optional<Picture> last_picture;
};

// Fails when the session has ended before the end of `duration`, or when a file cannot be written; the
// report so far is then lost with it.
base::Result<WatchReport> watch_screen(AgentSession& agent, const WatchOptions& options);

}  // namespace peers
