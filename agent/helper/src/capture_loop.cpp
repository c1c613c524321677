#include "capture_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "media/texts.hpp"

namespace helper {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string with_cause(std::string_view pattern, std::string_view cause) {
  return fmt::format(fmt::runtime(pattern), cause);
}
}  // namespace

// ---- Pure rules ----

FrameSize encode_size(FrameSize source) {
  std::uint64_t w = source.width, h = source.height;
  const std::uint64_t longest = std::max(w, h);
  if (longest > MAX_ENCODE_SIDE) {
    w = w * MAX_ENCODE_SIDE / longest;
    h = h * MAX_ENCODE_SIDE / longest;
  }
  const auto even = [](std::uint64_t side) { return std::uint32_t(std::max<std::uint64_t>(side & ~1ull, 2)); };
  return {even(w), even(h)};
}

std::uint8_t clamp_fps(std::uint8_t fps) { return fps == 0 ? 1 : std::min(fps, MAX_CAPTURE_FPS); }
std::uint32_t clamp_kbps(std::uint32_t kbps) { return std::max<std::uint32_t>(kbps, 1); }

std::string media_missing_text(std::string_view text, bool is_server) {
  return is_server ? std::string(MEDIA_MISSING_SERVER) : std::string(text);
}

CaptureFailure capture_error_from_media(const media::MediaError& error, bool is_server) {
  using Kind = media::MediaError::Kind;
  if (error.kind == Kind::NoMediaFoundation || error.kind == Kind::NoEncoder) {
    return {proto::ScreenUnavailable::NoEncoder, media_missing_text(error.display(), is_server)};
  }
  return {proto::ScreenUnavailable::HelperFailed, with_cause(ENCODER_FAILED, error.display())};
}

std::expected<OutputSelection, CaptureFailure> enumerate_outputs(std::vector<OutputEntry> outputs,
                                                                 std::uint32_t requested) {
  if (outputs.size() > MAX_OUTPUTS) outputs.resize(MAX_OUTPUTS);
  if (outputs.empty())
    return std::unexpected(CaptureFailure{proto::ScreenUnavailable::NoDisplay, std::string(NO_MONITOR)});
  std::stable_sort(outputs.begin(), outputs.end(), [](const OutputEntry& a, const OutputEntry& b) {
    return std::tuple(!a.primary(), a.rect.left, a.rect.top) < std::tuple(!b.primary(), b.rect.left, b.rect.top);
  });
  const std::uint32_t selected = requested < outputs.size() ? requested : 0;
  return OutputSelection{std::move(outputs), selected};
}

std::pair<std::int32_t, std::int32_t> scale_pointer(std::int32_t x, std::int32_t y, FrameSize image,
                                                    FrameSize encoded) {
  if (image.width == 0 || image.height == 0 || encoded.width == 0 || encoded.height == 0) return {0, 0};
  // 64 bits: a coordinate times a side overflows 32.
  const auto scale = [](std::int64_t v, std::uint32_t from, std::uint32_t to) {
    const std::int64_t scaled = v * std::int64_t{to} / std::int64_t{from};
    return std::int32_t(std::clamp<std::int64_t>(scaled, 0, std::int64_t{to} - 1));
  };
  return {scale(x, image.width, encoded.width), scale(y, image.height, encoded.height)};
}

std::optional<proto::video::Cursor> next_cursor_message(std::optional<CursorState>& last_cursor,
                                                        std::optional<proto::CursorShape>& last_shape, bool moved,
                                                        CursorState now, std::optional<proto::CursorShape> shape) {
  std::optional<proto::CursorShape> new_shape;
  if (shape && shape != last_shape) {
    last_shape = shape;
    new_shape = std::move(shape);
  }
  if (!moved) now = last_cursor.value_or(CursorState{0, 0, true});
  const bool due = last_cursor ? (now != *last_cursor || new_shape) : (moved || new_shape);
  if (!due) return std::nullopt;
  last_cursor = now;
  return proto::video::Cursor{now.x, now.y, now.visible, std::move(new_shape)};
}

bool trim_packet_queue(std::deque<media::EncodedFrame>& queue, bool& dropping,
                       std::vector<media::EncodedFrame> frames) {
  for (auto& frame : frames) {
    if (dropping && !frame.keyframe) continue;
    if (frame.keyframe) dropping = false;
    queue.push_back(std::move(frame));
  }
  return std::any_of(queue.begin(), queue.end(), [](const media::EncodedFrame& f) { return f.keyframe; });
}

// ---- The loop ----

CaptureLoop::CaptureLoop(CaptureParts parts) : parts_(std::move(parts)) {
  state_.retry_at = now();
  state_.last_desktop_check = now();
}

CaptureLoop::~CaptureLoop() { drop_pipeline(); }

bool CaptureLoop::send_capture_event(proto::HelperToAgent message) {
  if (ended_) return false;
  if (!parts_.send(std::move(message))) ended_ = true;
  return !ended_;
}

void CaptureLoop::drop_pipeline() {
  if (!pipeline_) return;
  pipeline_.reset();
  parts_.source->end_duplication();
}

void CaptureLoop::rebuild_now() {
  drop_pipeline();
  state_.retry_at = now();
}

void CaptureLoop::fail(CaptureFailure failure) {
  drop_pipeline();
  if (state_.last_error != failure) {
    // A receiver that is gone shows at the next send.
    if (!ended_) (void)parts_.send(proto::helper_to_agent::Unavailable{failure.reason, failure.text});
    state_.last_error = std::move(failure);
  }
  state_.retry_at = now() + parts_.timings.retry;
}

bool CaptureLoop::apply(const CaptureCommand& command) {
  using namespace capture_command;
  return std::visit(Overloaded{
                        [&](const Start& c) {
                          state_.kbps = clamp_kbps(c.kbps);
                          state_.fps = clamp_fps(c.fps);
                          state_.streaming = true;
                          state_.credits = 0;
                          state_.keyframe_requested = true;
                          state_.last_capture.reset();
                          state_.last_error.reset();
                          state_.retry_at = now();
                          state_.timer_period_set = true;  // timers here are fine-grained already
                          if (pipeline_) pipeline_->encoder->set_rate(state_.fps, state_.kbps);
                          return true;
                        },
                        [&](const Stop&) {
                          state_.streaming = false;
                          state_.report_monitors = false;
                          state_.monitor = 0;
                          drop_pipeline();
                          state_.credits = 0;
                          state_.keyframe_requested = false;
                          state_.last_error.reset();
                          state_.timer_period_set = false;
                          return true;
                        },
                        [&](const AddCredits& c) {
                          const std::uint64_t sum = std::uint64_t{state_.credits} + c.count;
                          state_.credits = std::uint32_t(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
                          return true;
                        },
                        [&](const SetRate& c) {
                          state_.kbps = clamp_kbps(c.kbps);
                          state_.fps = clamp_fps(c.fps);
                          if (pipeline_) pipeline_->encoder->set_rate(state_.fps, state_.kbps);
                          return true;
                        },
                        [&](const RequestKeyframe&) {
                          state_.keyframe_requested = true;
                          if (pipeline_) {
                            pipeline_->packets.clear();
                            pipeline_->dropping = true;
                          }
                          return true;
                        },
                        [&](const SelectMonitor& c) {
                          state_.report_monitors = true;
                          if (c.index && *c.index != state_.monitor) {
                            state_.monitor = *c.index;
                            rebuild_now();
                          }
                          return true;
                        },
                        [&](const Quit&) { return false; },
                    },
                    command);
}

PassResult CaptureLoop::pass() {
  if (ended_) return EndThread{};
  if (!state_.streaming) return WaitForCommand{};
  if (!pipeline_) {
    if (state_.retry_at > now()) return WaitForCommand{state_.retry_at};
    build_pipeline();
    return ended_ ? PassResult(EndThread{}) : PassResult(KeepGoing{});
  }
  if (state_.report_monitors) {
    state_.report_monitors = false;
    report_monitors();
    if (ended_) return EndThread{};
  }
  if (now() - state_.last_desktop_check >= parts_.timings.desktop_check) {
    state_.last_desktop_check = now();
    if (desktop_changed()) {
      rebuild_now();
      return KeepGoing{};
    }
  }
  send_queued_packets();
  if (ended_) return EndThread{};
  if (state_.credits == 0 || !pipeline_->packets.empty()) return WaitForCommand{now() + parts_.timings.credit_wait};
  if (state_.last_capture) {
    const auto due = *state_.last_capture + std::chrono::microseconds(1'000'000 / state_.fps);
    if (due > now()) return WaitForCommand{due};
  }
  capture_one_frame();
  return ended_ ? PassResult(EndThread{}) : PassResult(KeepGoing{});
}

bool CaptureLoop::desktop_changed() {
  auto name = parts_.source->open_input_desktop();
  if (!name) return true;
  return !name->empty() && *name != pipeline_->desktop_name;
}

void CaptureLoop::report_monitors() {
  auto listed = parts_.source->list_outputs();
  if (!listed) return;
  auto chosen = enumerate_outputs(std::move(*listed), state_.monitor);
  if (!chosen) return;
  proto::helper_to_agent::Monitors message;
  for (const auto& o : chosen->outputs) message.monitors.push_back({o.width(), o.height(), o.primary()});
  message.current = chosen->selected;
  (void)send_capture_event(std::move(message));
}

void CaptureLoop::build_pipeline() {
  using proto::ScreenUnavailable;
  auto& source = *parts_.source;
  auto name = source.open_input_desktop();
  if (!name) return fail({ScreenUnavailable::NoDisplay, with_cause(OPEN_DESKTOP_FAILED, name.error())});
  if (auto attached = source.attach_input_desktop(); !attached) {
    return fail({ScreenUnavailable::HelperFailed, with_cause(ATTACH_DESKTOP_FAILED, attached.error())});
  }
  auto media_started = parts_.encoders->start_media();
  if (!media_started) {
    if (media_started.error().kind == media::MediaError::Kind::NoMediaFoundation) {
      return fail(
          {ScreenUnavailable::NoEncoder, media_missing_text(media::texts::NO_MEDIA_FOUNDATION, parts_.server_edition)});
    }
    return fail({ScreenUnavailable::HelperFailed, with_cause(MEDIA_START_FAILED, media_started.error().display())});
  }
  auto listed = source.list_outputs();
  if (!listed) return fail(listed.error());
  auto chosen = enumerate_outputs(std::move(*listed), state_.monitor);
  if (!chosen) return fail(chosen.error());
  const OutputEntry output = chosen->outputs[chosen->selected];
  if (parts_.monitor_rect) {
    parts_.monitor_rect->publish_monitor_rect(output.primary() ? std::nullopt : std::optional(output.rect),
                                              chosen->outputs.front().rect);
  }
  auto mode = source.duplicate(output);
  if (!mode) return fail(mode.error());
  // From here a failure must end the duplication too.
  const auto undo = [&](CaptureFailure failure) {
    source.end_duplication();
    fail(std::move(failure));
  };
  if (mode->width == 0 || mode->height == 0)
    return undo({ScreenUnavailable::NoDisplay, std::string(MONITOR_SIZE_ZERO)});
  const FrameSize encoded = encode_size(*mode);
  auto encoder = parts_.encoders->create({encoded.width, encoded.height, state_.kbps, state_.fps});
  if (!encoder) return undo(capture_error_from_media(encoder.error(), parts_.server_edition));
  const std::string description = (*encoder)->description();
  if (!send_capture_event(proto::helper_to_agent::StreamStart{encoded.width, encoded.height, description})) {
    source.end_duplication();
    return;
  }
  CapturePipeline p;
  p.encoder = std::move(*encoder);
  p.desktop_name = std::move(*name);
  p.output = output;
  p.source_size = *mode;
  p.encoded = encoded;
  p.sent_description = description;
  pipeline_ = std::move(p);
  state_.last_error.reset();
  state_.keyframe_requested = true;
  state_.last_desktop_check = now();
  state_.last_capture.reset();
}

void CaptureLoop::send_queued_packets() {
  auto& p = *pipeline_;
  while (state_.credits > 0 && !p.packets.empty()) {
    auto frame = std::move(p.packets.front());
    p.packets.pop_front();
    --state_.credits;
    if (frame.keyframe) {
      state_.keyframe_requested = false;
      p.needs_keyframe = false;
    }
    if (!send_capture_event(proto::helper_to_agent::Packet{frame.keyframe, std::move(frame.data)})) return;
  }
}

void CaptureLoop::capture_one_frame() {
  // Paced from the start of the capture, so that the grab and a late wake-up do not lengthen every period.
  const auto started = now();
  auto result = parts_.source->acquire_frame(std::chrono::milliseconds(1000 / state_.fps), parts_.wake_fd);
  std::visit(Overloaded{
                 [&](acquired::Lost&) { rebuild_now(); },
                 [&](acquired::Timeout&) { encode_idle_keyframe(); },
                 [&](acquired::Woken&) {},  // the command first
                 [&](acquired::Failed& f) {
                   fail({proto::ScreenUnavailable::HelperFailed, with_cause(CAPTURE_FRAME_FAILED, f.cause)});
                 },
                 [&](acquired::Frame& frame) {
                   if (frame.new_image) state_.last_capture = started;
                   if (!frame.image) {
                     return fail({proto::ScreenUnavailable::HelperFailed, std::string(CAPTURE_FRAME_EMPTY)});
                   }
                   if (FrameSize{frame.image->width, frame.image->height} != pipeline_->source_size) {
                     return rebuild_now();
                   }
                   update_cursor(frame);
                   if (!pipeline_) return;
                   if (!frame.new_image && !pipeline_->needs_keyframe) {
                     encode_idle_keyframe();
                   } else {
                     encode_picture(*frame.image, pipeline_->needs_keyframe || state_.keyframe_requested);
                   }
                   if (pipeline_ && !parts_.source->release_frame()) rebuild_now();
                 },
             },
             result);
}

void CaptureLoop::update_cursor(const acquired::Frame& frame) {
  auto& p = *pipeline_;
  const auto [x, y] = scale_pointer(frame.pointer_x, frame.pointer_y, p.source_size, p.encoded);
  auto message = next_cursor_message(p.last_cursor, p.last_shape, frame.pointer_moved,
                                     CursorState{x, y, frame.pointer_visible}, frame.shape);
  if (message) (void)send_capture_event(std::move(*message));
}

void CaptureLoop::encode_picture(const media::FrameView& image, bool force) {
  auto frames = pipeline_->encoder->encode(image, force);
  if (!frames) return fail(capture_error_from_media(frames.error(), parts_.server_edition));
  if (force) pipeline_->next_idle_keyframe = now() + parts_.timings.idle_keyframe;
  pipeline_->kept_frame = image;
  pump_encoded_packets(std::move(*frames));
}

void CaptureLoop::encode_idle_keyframe() {
  auto& p = *pipeline_;
  if (state_.keyframe_requested && state_.credits > 0 && p.packets.empty() &&
      (!p.next_idle_keyframe || *p.next_idle_keyframe <= now()) && p.kept_frame) {
    p.next_idle_keyframe = now() + parts_.timings.idle_keyframe;
    auto frames = p.encoder->encode(*p.kept_frame, true);
    if (!frames) return fail(capture_error_from_media(frames.error(), parts_.server_edition));
    pump_encoded_packets(std::move(*frames));
    if (!pipeline_ || ended_) return;
  }
  auto polled = pipeline_->encoder->poll();
  if (!polled) return fail(capture_error_from_media(polled.error(), parts_.server_edition));
  if (!polled->empty()) pump_encoded_packets(std::move(*polled));
}

void CaptureLoop::send_stream_start_if_changed() {
  auto& p = *pipeline_;
  const auto& description = p.encoder->description();
  if (description == p.sent_description) return;
  p.sent_description = description;
  p.packets.clear();
  p.needs_keyframe = true;
  p.dropping = true;
  state_.keyframe_requested = true;
  (void)send_capture_event(proto::helper_to_agent::StreamStart{p.encoded.width, p.encoded.height, description});
}

void CaptureLoop::pump_encoded_packets(std::vector<media::EncodedFrame> frames) {
  send_stream_start_if_changed();
  if (ended_) return;
  auto& p = *pipeline_;
  if (trim_packet_queue(p.packets, p.dropping, std::move(frames))) {
    state_.keyframe_requested = false;
    p.needs_keyframe = false;
  }
  send_queued_packets();
}

}  // namespace helper
