#pragma once

// The capture thread: it duplicates one monitor of the input desktop, paces captures to the requested rate,
// encodes new images to H.264 and sends them against the agent's credits, tracks the pointer, and rebuilds
// its whole pipeline whenever the desktop, the monitor, its size or the encoder changes. The screen and the
// encoder sit behind small interfaces so that the loop's decisions can be tested without a display.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "desktop.hpp"
#include "helper_texts.hpp"
#include "media/h264_encoder.hpp"
#include "monitor_rect.hpp"
#include "part_thread.hpp"
#include "proto/helper_msg.hpp"

namespace helper {

inline constexpr std::uint8_t MAX_CAPTURE_FPS = 30;
inline constexpr std::uint32_t MAX_ENCODE_SIDE = 1920;
inline constexpr std::size_t MAX_OUTPUTS = 16;

struct CaptureTimings {
  std::chrono::milliseconds retry = std::chrono::seconds(2);  // after a failed build
  std::chrono::milliseconds desktop_check{500};
  std::chrono::milliseconds idle_keyframe{500};  // between re-encodes of the kept image
  std::chrono::milliseconds credit_wait{500};    // longest sleep while nothing may be sent
  // How often a send that waits for room in the outbox looks whether the thread was told to stop.
  std::chrono::milliseconds stop_check{100};
};

struct CaptureFailure {
  proto::ScreenUnavailable reason = proto::ScreenUnavailable::HelperFailed;
  std::string text;
  bool operator==(const CaptureFailure&) const = default;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// One monitor as the screen reports it.
struct OutputEntry {
  DesktopRect rect;
  bool operator==(const OutputEntry&) const = default;
  std::uint32_t width() const { return rect.right > rect.left ? std::uint32_t(rect.right - rect.left) : 0; }
  std::uint32_t height() const { return rect.bottom > rect.top ? std::uint32_t(rect.bottom - rect.top) : 0; }
  bool primary() const { return rect.left == 0 && rect.top == 0; }
};

struct OutputSelection {
  std::vector<OutputEntry> outputs;  // primary first, then by left, then by top
  std::uint32_t selected = 0;
};

// What one wait for a frame brought.
namespace acquired {
struct Frame {
  bool new_image = false;      // the desktop changed since the last frame
  bool pointer_moved = false;  // position or visibility changed; the fields below are meaningful only then
  std::int32_t pointer_x = 0;  // relative to the monitor, in source pixels
  std::int32_t pointer_y = 0;
  bool pointer_visible = false;
  std::optional<proto::CursorShape> shape;  // the current pointer image, when the screen announced one
  // The desktop image; it stays valid and unchanged until the next frame with a new image or the end of the
  // duplication, which is what lets the loop keep it for idle keyframes without a copy.
  std::optional<media::FrameView> image;
};
struct Lost {};     // the duplication no longer matches the screen: rebuild without a word
struct Timeout {};  // nothing new
struct Woken {};    // a command came before anything new: nothing was captured
struct Failed {
  std::string cause;
};
}  // namespace acquired
using AcquireResult =
    std::variant<acquired::Frame, acquired::Lost, acquired::Timeout, acquired::Woken, acquired::Failed>;

// The desktop as the capture thread sees it, used from that thread only.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The input desktop's name (empty when it cannot be read), or why it cannot be opened.
  [[nodiscard]] virtual std::expected<std::string, std::string> open_input_desktop() = 0;
  // Makes the desktop last opened the thread's own.
  [[nodiscard]] virtual std::expected<void, std::string> attach_input_desktop() = 0;
  // The monitors attached to the desktop, in the screen's own order, at most MAX_OUTPUTS.
  [[nodiscard]] virtual std::expected<std::vector<OutputEntry>, CaptureFailure> list_outputs() = 0;
  // Starts duplicating `output`; its mode size.
  [[nodiscard]] virtual std::expected<FrameSize, CaptureFailure> duplicate(const OutputEntry& output) = 0;
  // Waits up to `timeout` for something new, and no longer than until `wake_fd` is readable (-1: no such
  // descriptor), which it leaves as it is.
  [[nodiscard]] virtual AcquireResult acquire_frame(std::chrono::milliseconds timeout, int wake_fd) = 0;
  [[nodiscard]] virtual bool release_frame() = 0;
  virtual void end_duplication() = 0;
};

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual const std::string& description() const = 0;
  [[nodiscard]] virtual media::MediaResult<std::vector<media::EncodedFrame>> encode(const media::FrameView& frame,
                                                                                    bool force_keyframe) = 0;
  [[nodiscard]] virtual media::MediaResult<std::vector<media::EncodedFrame>> poll() = 0;
  virtual void set_rate(std::uint8_t fps, std::uint32_t kbps) = 0;
};

class EncoderMaker {
 public:
  virtual ~EncoderMaker() = default;
  [[nodiscard]] virtual media::MediaResult<void> start_media() = 0;
  [[nodiscard]] virtual media::MediaResult<std::unique_ptr<FrameEncoder>> create(
      const media::EncoderConfig& config) = 0;
};

// The media module's H.264 encoder.
std::unique_ptr<EncoderMaker> h264_encoder_maker(media::EncoderOptions options = {});

// A blocking send towards the agent; false once the receiver is gone.
using CaptureSink = std::function<bool(proto::HelperToAgent)>;

// Everything the loop uses; the thread owns it for its whole life.
struct CaptureParts {
  std::unique_ptr<ScreenSource> source;
  std::unique_ptr<EncoderMaker> encoders;
  std::shared_ptr<MonitorRectCell> monitor_rect;
  // Where messages go: `send` when set, else `outbox`, into which the thread waits for room.
  CaptureSink send;
  std::optional<CaptureOutbox> outbox;
  int wake_fd = -1;  // what ends a wait for a frame early; the thread sets its mailbox's
  const base::Clock* clock = &base::SystemClock::instance();
  CaptureTimings timings;
  bool server_edition = false;  // there is no such thing here; kept so the text rule stays testable
};

// Pure rules.
[[nodiscard]] FrameSize encode_size(FrameSize source);
[[nodiscard]] std::uint8_t clamp_fps(std::uint8_t fps);
[[nodiscard]] std::uint32_t clamp_kbps(std::uint32_t kbps);
[[nodiscard]] std::string media_missing_text(std::string_view text, bool is_server);
[[nodiscard]] CaptureFailure capture_error_from_media(const media::MediaError& error, bool is_server);
[[nodiscard]] std::expected<OutputSelection, CaptureFailure> enumerate_outputs(std::vector<OutputEntry> outputs,
                                                                               std::uint32_t requested);
// The pointer in encoded pixels: scaled from the image size, clamped to the picture; (0, 0) for empty sizes.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> scale_pointer(std::int32_t x, std::int32_t y, FrameSize image,
                                                                  FrameSize encoded);

struct CursorState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorState&) const = default;
};
// The Cursor message due for one frame, if any; updates what was last sent. `moved` says whether `now` holds a
// fresh position; `shape` is the current image when the screen announced one.
[[nodiscard]] std::optional<proto::video::Cursor> next_cursor_message(std::optional<CursorState>& last_cursor,
                                                                      std::optional<proto::CursorShape>& last_shape,
                                                                      bool moved, CursorState now,
                                                                      std::optional<proto::CursorShape> shape);

// Appends `frames` to the queue; while `dropping`, frames before the first keyframe are discarded. True when
// the queue then holds a keyframe.
bool trim_packet_queue(std::deque<media::EncodedFrame>& queue, bool& dropping, std::vector<media::EncodedFrame> frames);

struct CapturePipeline {
  std::unique_ptr<FrameEncoder> encoder;
  media::MfSession media_session;
  std::string desktop_name;
  OutputEntry output;
  FrameSize source_size;
  FrameSize encoded;
  std::deque<media::EncodedFrame> packets;
  std::optional<proto::CursorShape> last_shape;
  std::optional<CursorState> last_cursor;  // none: never sent
  std::optional<base::MonoTime> next_idle_keyframe;
  std::optional<media::FrameView> kept_frame;
  bool needs_keyframe = true;
  bool dropping = false;
  std::string sent_description;
};

struct CaptureState {
  std::optional<CaptureFailure> last_error;
  base::MonoTime retry_at;
  base::MonoTime last_desktop_check;
  std::optional<base::MonoTime> last_capture;
  std::uint32_t kbps = 4000;
  std::uint8_t fps = 30;
  std::uint32_t monitor = 0;
  std::uint32_t credits = 0;
  bool streaming = false;
  bool report_monitors = false;
  bool keyframe_requested = false;
  bool timer_period_set = false;
};

// What the loop waits for after a pass: a command, until `until` (none: for ever).
struct WaitForCommand {
  std::optional<base::MonoTime> until;
};
struct KeepGoing {};
struct EndThread {};
using PassResult = std::variant<KeepGoing, WaitForCommand, EndThread>;

class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureParts parts);
  ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // apply_capture_command: false only for Quit.
  bool apply(const CaptureCommand& command);
  // One pass of the loop after the pending commands were taken: steps that do not wait for a command.
  PassResult pass();

  const CaptureState& state() const { return state_; }
  const CapturePipeline* pipeline() const { return pipeline_ ? &*pipeline_ : nullptr; }

 private:
  base::MonoTime now() const { return parts_.clock->now(); }
  bool send_capture_event(proto::HelperToAgent message);
  void drop_pipeline();
  void rebuild_now();
  void fail(CaptureFailure failure);
  void build_pipeline();
  void report_monitors();
  bool desktop_changed();
  void send_queued_packets();
  void capture_one_frame();
  void encode_idle_keyframe();
  void encode_picture(const media::FrameView& image, bool force);
  void pump_encoded_packets(std::vector<media::EncodedFrame> frames);
  void send_stream_start_if_changed();
  void update_cursor(const acquired::Frame& frame);

  CaptureParts parts_;
  CaptureState state_;
  std::optional<CapturePipeline> pipeline_;
  bool ended_ = false;
};

// The thread "pq-capture": runs the loop over its own mailbox until Quit, the mailbox's end or the agent's side
// of the outbox going away. Every wait of the thread, for a command or for a frame, ends at once when a command
// comes, so dropping the handle ends the thread at once too, and the drop waits for it.
class CaptureThread final : public ScreenCapturer {
 public:
  explicit CaptureThread(std::unique_ptr<PartThread<CaptureCommand>> part) : part_(std::move(part)) {}
  void send(CaptureCommand command) override { (void)part_->post(std::move(command)); }

 private:
  std::unique_ptr<PartThread<CaptureCommand>> part_;
};

// Starts the thread with `parts`; the error is CAPTURE_NOT_STARTED's text.
[[nodiscard]] std::expected<std::unique_ptr<CaptureThread>, std::string> start_screen_capture_thread(
    CaptureParts parts);

}  // namespace helper
