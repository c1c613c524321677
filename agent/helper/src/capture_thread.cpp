// The capture loop's thread and the real encoder behind the loop's interface.

#include "capture_loop.hpp"

namespace helper {

namespace {

// The outbox as the loop's sink: the thread waits for room, which only runs out while the main loop is behind on
// the pipe, and gives up once the main loop has gone or the thread was told to stop.
CaptureSink outbox_sink(CaptureOutbox outbox, const Mailbox<CaptureCommand>& mailbox, std::chrono::milliseconds check) {
  return [outbox = std::move(outbox), &mailbox, check](proto::HelperToAgent message) {
    for (;;) {
      switch (outbox.push_until(message, std::chrono::steady_clock::now() + check)) {
        case rt::PushResult::Pushed: return true;
        case rt::PushResult::Closed: return false;
        case rt::PushResult::Full:
          if (mailbox.stopping()) return false;
          break;
      }
    }
  };
}

// The loop's waits run on the real clock; a loop under a fake clock is driven by its tests, not by this thread.
void screen_capture_thread_main(Mailbox<CaptureCommand>& mailbox, StartReport& report, CaptureParts parts) {
  parts.wake_fd = mailbox.waker()->fd();
  if (!parts.send && parts.outbox)
    parts.send = outbox_sink(std::move(*parts.outbox), mailbox, parts.timings.stop_check);
  CaptureLoop loop(std::move(parts));
  report.started();
  for (;;) {
    // The wake-ups of what is taken now; one that comes later ends the next wait.
    mailbox.waker()->drain();
    bool quit = false;
    while (auto command = mailbox.take()) {
      if (!loop.apply(*command)) {
        quit = true;
        break;
      }
    }
    if (quit || mailbox.ended()) break;
    const auto next = loop.pass();
    if (std::holds_alternative<EndThread>(next)) break;
    if (const auto* wait = std::get_if<WaitForCommand>(&next)) (void)mailbox.wait(wait->until);
  }
}

class H264Encoder final : public FrameEncoder {
 public:
  explicit H264Encoder(media::H264Encoder encoder) : encoder_(std::move(encoder)) {}
  const std::string& description() const override { return encoder_.description(); }
  media::MediaResult<std::vector<media::EncodedFrame>> encode(const media::FrameView& frame, bool force) override {
    return media::encode_frame(encoder_, frame, force);
  }
  media::MediaResult<std::vector<media::EncodedFrame>> poll() override { return media::poll_encoded_frames(encoder_); }
  void set_rate(std::uint8_t fps, std::uint32_t kbps) override { media::set_encoder_rate(encoder_, fps, kbps); }

 private:
  media::H264Encoder encoder_;
};

class H264EncoderMaker final : public EncoderMaker {
 public:
  explicit H264EncoderMaker(media::EncoderOptions options) : options_(options) {}
  media::MediaResult<void> start_media() override {
    auto session =
        options_.runtime ? media::start_media_foundation(*options_.runtime) : media::start_media_foundation();
    if (!session) return std::unexpected(session.error());
    return {};
  }
  media::MediaResult<std::unique_ptr<FrameEncoder>> create(const media::EncoderConfig& config) override {
    auto encoder = media::new_h264_encoder(config, options_);
    if (!encoder) return std::unexpected(encoder.error());
    return std::make_unique<H264Encoder>(std::move(*encoder));
  }

 private:
  media::EncoderOptions options_;
};

}  // namespace

std::unique_ptr<EncoderMaker> h264_encoder_maker(media::EncoderOptions options) {
  return std::make_unique<H264EncoderMaker>(options);
}

std::expected<std::unique_ptr<CaptureThread>, std::string> start_screen_capture_thread(CaptureParts parts) {
  auto part = start_part_thread<CaptureCommand>(
      {"pq-capture", CAPTURE_NOT_STARTED},
      [parts = std::move(parts)](Mailbox<CaptureCommand>& mailbox, StartReport& report) mutable {
        screen_capture_thread_main(mailbox, report, std::move(parts));
      });
  if (!part) return std::unexpected(std::string(CAPTURE_NOT_STARTED));
  return std::make_unique<CaptureThread>(std::move(*part));
}

}  // namespace helper
