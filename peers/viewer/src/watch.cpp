#include "peers/watch.hpp"

#include <fstream>

#include "base/overload.hpp"

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

// Received messages are polled this often so that the end of the watch is met on time.
constexpr milliseconds POLL{50};

base::Result<void> send_video(AgentSession& agent, const proto::VideoMsg& msg) {
  return agent.send_msg(proto::Channel::Video, msg);
}

}  // namespace

base::Result<WatchReport> watch_screen(AgentSession& agent, const WatchOptions& options) {
  auto decoder = H264Decoder::create();
  if (!decoder) return std::unexpected(decoder.error());
  std::ofstream stream_file;
  if (options.h264_path) {
    stream_file.open(*options.h264_path, std::ios::binary | std::ios::trunc);
    if (!stream_file) return base::io_fail(base::IoKind::Other, "cannot write " + *options.h264_path);
  }
  if (auto sent = send_video(agent, proto::video::StartView{}); !sent) return std::unexpected(sent.error());

  WatchReport report;
  const auto until = Clock::now() + options.duration;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    auto payload = agent.receive(proto::Channel::Video, std::min(left, POLL));
    const auto received = Clock::now();
    if (!payload) {
      if (agent.wait_closed(milliseconds(0))) {
        return base::io_fail(base::IoKind::UnexpectedEof, "the agent ended the connection");
      }
      continue;
    }
    auto msg = proto::decode_payload<proto::VideoMsg>(*payload);
    if (!msg) {
      return base::io_fail(base::IoKind::InvalidData,
                           "undecodable video message: " + std::string(proto::decode_error_text(msg.error())));
    }
    if (auto* frame = std::get_if<proto::video::VideoFrame>(&*msg)) {
      // Acknowledged before anything else, so that the credits for the next frames go out at once.
      if (auto acked = send_video(agent, proto::video::Ack{frame->seq}); !acked) return std::unexpected(acked.error());
      if (report.frames == 0) report.keyframe_first = frame->keyframe;
      ++report.frames;
      report.keyframes += frame->keyframe;
      if (stream_file.is_open()) {
        stream_file.write(reinterpret_cast<const char*>(frame->data.data()),
                          static_cast<std::streamsize>(frame->data.size()));
      }
      auto picture = decoder->decode(frame->data);
      if (!picture) {
        report.decode_errors.push_back(picture.error().text);
      } else if (*picture) {
        ++report.decoded;
        if (options.on_picture) options.on_picture(**picture, received);
        report.last_picture = std::move(**picture);
      }
      continue;
    }
    std::visit(base::Overload{
                   [&](const proto::video::StreamStart& m) { report.stream_starts.push_back(m); },
                   [&](const proto::video::Stats& m) { report.stats.push_back(m); },
                   [&](const proto::video::Unavailable& m) { report.unavailable.push_back(m); },
                   [](const auto&) {},
               },
               *msg);
    if (options.on_message) options.on_message(*msg);
  }
  (void)send_video(agent, proto::video::StopView{});  // the session may be ending already; nothing to undo

  if (stream_file.is_open()) {
    stream_file.close();
    if (!stream_file) return base::io_fail(base::IoKind::Other, "cannot write " + *options.h264_path);
  }
  if (options.png_path && report.last_picture) {
    if (auto written = write_png(*report.last_picture, *options.png_path); !written) {
      return std::unexpected(written.error());
    }
  }
  return report;
}

}  // namespace peers
