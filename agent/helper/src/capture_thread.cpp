// The capture loop's thread, its command channel and the real encoder behind the loop's interface.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "capture_loop.hpp"
#include "main_loop.hpp"

namespace helper {

// Owned jointly by the thread and its handle, so that a thread left running never reaches freed memory.
struct CaptureThread::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CaptureCommand> commands;
  bool closed = false;
  std::atomic<bool> finished{false};

  void push(CaptureCommand command) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      commands.push_back(std::move(command));
    }
    changed.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_one();
  }
  std::optional<CaptureCommand> try_pop() {
    std::lock_guard lock(mutex);
    return take();
  }
  // A command, or none at `until`; `ended` once the channel is closed and empty.
  std::optional<CaptureCommand> pop_until(std::optional<base::MonoTime> until, bool& ended) {
    std::unique_lock lock(mutex);
    const auto ready = [&] { return !commands.empty() || closed; };
    if (until) {
      changed.wait_until(lock, *until, ready);
    } else {
      changed.wait(lock, ready);
    }
    auto command = take();
    ended = !command && closed;
    return command;
  }

 private:
  std::optional<CaptureCommand> take() {
    if (commands.empty()) return std::nullopt;
    auto command = std::move(commands.front());
    commands.pop_front();
    return command;
  }
};

namespace {

// The loop's waits run on the real clock; a loop under a fake clock is driven by its tests, not by this thread.
void screen_capture_thread_main(std::shared_ptr<CaptureThread::Shared> shared, std::unique_ptr<CaptureLoop> loop) {
  pthread_setname_np(pthread_self(), "pq-capture");
  for (;;) {
    if (auto command = shared->try_pop()) {
      if (!loop->apply(*command)) break;
      continue;
    }
    const auto next = loop->pass();
    if (std::holds_alternative<EndThread>(next)) break;
    const auto* wait = std::get_if<WaitForCommand>(&next);
    if (!wait) continue;
    bool ended = false;
    auto command = shared->pop_until(wait->until, ended);
    if (ended) break;
    if (command && !loop->apply(*command)) break;
  }
  loop.reset();  // drops the pipeline and the outbox sender before the handle can see the end
  shared->finished = true;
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

CaptureSink outbox_sink(CaptureOutbox outbox) {
  return [outbox = std::move(outbox)](proto::HelperToAgent message) {
    // The outbox is an async queue; this plain thread waits for room by polling, which only happens while the
    // main loop is behind on the pipe.
    for (;;) {
      switch (outbox.try_push(message)) {
        case rt::PushResult::Pushed: return true;
        case rt::PushResult::Closed: return false;
        case rt::PushResult::Full: std::this_thread::sleep_for(std::chrono::milliseconds(1)); break;
      }
    }
  };
}

std::expected<std::unique_ptr<CaptureThread>, std::string> start_screen_capture_thread(CaptureParts parts) {
  const auto timings = parts.timings;
  auto shared = std::make_shared<CaptureThread::Shared>();
  auto loop = std::make_unique<CaptureLoop>(std::move(parts));
  try {
    std::thread thread(screen_capture_thread_main, shared, std::move(loop));
    return std::make_unique<CaptureThread>(shared, std::move(thread), timings);
  } catch (const std::system_error&) {
    return std::unexpected(std::string(CAPTURE_NOT_STARTED));
  }
}

void CaptureThread::send(CaptureCommand command) { shared_->push(std::move(command)); }

bool CaptureThread::finished() const { return shared_->finished; }

CaptureThread::~CaptureThread() {
  shared_->push(capture_command::Quit{});
  shared_->close();
  const auto until = std::chrono::steady_clock::now() + timings_.stop_wait;
  while (!shared_->finished && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(timings_.stop_poll);
  if (shared_->finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace helper
