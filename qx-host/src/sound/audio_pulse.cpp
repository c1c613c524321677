// The audio devices over PulseAudio's asynchronous API (PipeWire's PulseAudio server speaks the same).
// Each audio thread owns a non-threaded main loop, which the device calls run without waiting, so
// nothing here takes a lock. The client never starts a server of its own.

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "sound/audio_device.hpp"

namespace qx_host::sound {

namespace {

constexpr const char* CLIENT_NAME = "Vantreska";
constexpr const char* STREAM_NAME = "voice";
// The server's name for the default output's monitor.
constexpr const char* DEFAULT_MONITOR = "@DEFAULT_MONITOR@";
constexpr std::uint32_t DEVICE_BUFFER_BYTES = DEVICE_BUFFER_FRAMES * BYTES_PER_FRAME;
// Setting up a stream waits at most this long for the server.
constexpr std::chrono::seconds SETUP_LIMIT{5};
constexpr int SETUP_POLL_USEC = 10'000;
constexpr std::uint32_t ANY = static_cast<std::uint32_t>(-1);

std::string pa_error_text(int error) { return fmt::format("{} (pa error {})", pa_strerror(error), error); }

const pa_sample_spec SAMPLE_SPEC{PA_SAMPLE_S16LE, SAMPLE_RATE, 1};

// A main loop, a context connected to the server and one stream.
class PulseStream {
 public:
  explicit PulseStream(std::string server) : server_(std::move(server)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  ~PulseStream() {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  TextResult<void> connect() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return text_error("pa_mainloop_new failed");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), CLIENT_NAME);
    if (context_ == nullptr) return text_error("pa_context_new failed");
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return context_error();
    return wait_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
  }

  TextResult<void> make_stream() {
    stream_ = pa_stream_new(context_, STREAM_NAME, &SAMPLE_SPEC, nullptr);
    if (stream_ == nullptr) return context_error();
    return {};
  }

  TextResult<void> wait_ready() {
    return wait_until([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
  }

  // The name of the server's default source, if it is a microphone. With speakers and no
  // microphone the server makes the speakers' monitor its default source, and that would send the
  // PC's own sound, the viewer's voice among it. Asked before make_stream: an unconnected stream
  // counts as failed.
  TextResult<std::string> default_microphone() {
    struct Lookup {
      bool done = false;
      std::optional<std::string> name;
      bool monitor = false;
    } lookup;
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto& found = *static_cast<Lookup*>(user);
      if (info != nullptr && info->default_source_name != nullptr) found.name = info->default_source_name;
      found.done = true;
    };
    auto asked = run(pa_context_get_server_info(context_, on_server, &lookup), lookup.done);
    if (!asked) return text_error(asked.error());
    if (!lookup.name) return text_error(pa_error_text(PA_ERR_NOENTITY));
    lookup.done = false;
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      auto& found = *static_cast<Lookup*>(user);
      if (info != nullptr) found.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      if (eol != 0) found.done = true;
    };
    asked = run(pa_context_get_source_info_by_name(context_, lookup.name->c_str(), on_source, &lookup), lookup.done);
    if (!asked) return text_error(asked.error());
    if (lookup.monitor) {
      return text_error(fmt::format("{}: {} is a sink's monitor", pa_error_text(PA_ERR_NOENTITY),
                                    base::quoted_for_log(*lookup.name)));
    }
    return std::move(*lookup.name);
  }

  // Runs what the server has sent, without waiting, and checks that the stream still stands.
  TextResult<void> pump() {
    if (pa_mainloop_iterate(loop_, 0, nullptr) < 0) return context_error();
    return check();
  }

  void cork() {
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
    (void)pa_mainloop_iterate(loop_, 0, nullptr);
  }

  TextResult<void> context_error() const {
    const int error = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    return text_error(pa_error_text(error == PA_OK ? PA_ERR_UNKNOWN : error));
  }

  pa_stream* stream() const { return stream_; }

 private:
  TextResult<void> check() const {
    const auto context_state = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(context_state)) return context_error();
    if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return context_error();
    return {};
  }

  // Waits until `op`'s callback has set `done`.
  TextResult<void> run(pa_operation* op, const bool& done) {
    if (op == nullptr) return context_error();
    auto waited = wait_until([&done] { return done; });
    pa_operation_unref(op);
    return waited;
  }

  template <class Done>
  TextResult<void> wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + SETUP_LIMIT;
    while (!done()) {
      auto good = check();
      if (!good) return good;
      if (std::chrono::steady_clock::now() > deadline) return text_error(pa_error_text(PA_ERR_TIMEOUT));
      if (pa_mainloop_prepare(loop_, SETUP_POLL_USEC) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return context_error();
      }
    }
    return {};
  }

  std::string server_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

class PulseCapture final : public CaptureDevice {
 public:
  PulseCapture(std::string server, bool use_mic) : pulse_(std::move(server)), use_mic_(use_mic) {}

  TextResult<void> open() {
    auto connected = pulse_.connect();
    if (!connected) return connected;
    if (use_mic_) {
      auto microphone = pulse_.default_microphone();
      if (!microphone) return text_error(microphone.error());
      // The source that was checked, even if the default changes meanwhile.
      device_ = std::move(*microphone);
    }
    return pulse_.make_stream();
  }

  TextResult<void> start() override {
    pa_buffer_attr attr{ANY, ANY, ANY, ANY, static_cast<std::uint32_t>(CHUNK_BYTES)};
    if (pa_stream_connect_record(pulse_.stream(), device_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return pulse_.context_error();
    }
    return pulse_.wait_ready();
  }

  void stop() override { pulse_.cork(); }

  TextResult<std::size_t> next_packet_size() override {
    auto good = pulse_.pump();
    if (!good) return text_error(good.error());
    const std::size_t readable = pa_stream_readable_size(pulse_.stream());
    if (readable == static_cast<std::size_t>(-1)) return text_error(pulse_.context_error().error());
    return readable == 0 ? 0 : std::max<std::size_t>(readable / BYTES_PER_FRAME, 1);
  }

  TextResult<CapturePacket> get_packet() override {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(pulse_.stream(), &data, &bytes) < 0) return text_error(pulse_.context_error().error());
    // Nothing peeked leaves nothing to drop; a hole (no data, some bytes) is silence.
    peeked_ = bytes > 0;
    return CapturePacket{static_cast<const std::uint8_t*>(data), bytes / BYTES_PER_FRAME, data == nullptr};
  }

  TextResult<void> release_packet(std::size_t) override {
    if (!peeked_) return {};
    peeked_ = false;
    if (pa_stream_drop(pulse_.stream()) < 0) return pulse_.context_error();
    return {};
  }

 private:
  PulseStream pulse_;
  bool use_mic_;
  std::string device_ = DEFAULT_MONITOR;
  bool peeked_ = false;
};

class PulseRender final : public RenderDevice {
 public:
  explicit PulseRender(std::string server) : pulse_(std::move(server)) {}
  TextResult<void> open() {
    auto connected = pulse_.connect();
    if (!connected) return connected;
    return pulse_.make_stream();
  }

  TextResult<void> start() override {
    const auto chunk = static_cast<std::uint32_t>(CHUNK_BYTES);
    pa_buffer_attr attr{ANY, DEVICE_BUFFER_BYTES, chunk, chunk, ANY};
    if (pa_stream_connect_playback(pulse_.stream(), nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      return pulse_.context_error();
    }
    auto ready = pulse_.wait_ready();
    if (!ready) return ready;
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(pulse_.stream())) {
      buffer_frames_ = granted->tlength / BYTES_PER_FRAME;
    }
    return {};
  }

  void stop() override { pulse_.cork(); }

  std::size_t buffer_frames() const override { return buffer_frames_; }

  TextResult<std::size_t> padding_frames() override {
    auto good = pulse_.pump();
    if (!good) return text_error(good.error());
    const std::size_t writable = pa_stream_writable_size(pulse_.stream());
    if (writable == static_cast<std::size_t>(-1)) return text_error(pulse_.context_error().error());
    const std::size_t free_frames = writable / BYTES_PER_FRAME;
    return free_frames >= buffer_frames_ ? 0 : buffer_frames_ - free_frames;
  }

  TextResult<void> write_frames(std::span<const std::uint8_t> bytes) override {
    if (pa_stream_write(pulse_.stream(), bytes.data(), bytes.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return pulse_.context_error();
    }
    return {};
  }

 private:
  PulseStream pulse_;
  std::size_t buffer_frames_ = DEVICE_BUFFER_FRAMES;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::string server) : server_(std::move(server)) {}
  TextResult<std::unique_ptr<CaptureDevice>> open_capture(bool use_mic) override {
    auto device = std::make_unique<PulseCapture>(server_, use_mic);
    auto opened = device->open();
    if (!opened) return text_error(opened.error());
    return device;
  }
  TextResult<std::unique_ptr<RenderDevice>> open_render() override {
    auto device = std::make_unique<PulseRender>(server_);
    auto opened = device->open();
    if (!opened) return text_error(opened.error());
    return device;
  }

 private:
  std::string server_;
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend(std::string server) {
  return std::make_shared<PulseBackend>(std::move(server));
}

}  // namespace qx_host::sound
