#include "encode/hardware_transform.hpp"

#include <limits>
#include <thread>

#include "media/texts.hpp"

namespace media {
namespace {

void sleep_a_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

HardwareEncoder::HardwareEncoder(std::unique_ptr<TransformCandidate> candidate,
                                 std::unique_ptr<AsyncTransform> transform, const EncoderConfig& config,
                                 PumpWaits waits, HardwareTimings timings)
    : candidate_(std::move(candidate)),
      transform_(std::move(transform)),
      width_(config.width),
      height_(config.height),
      waits_(std::move(waits)),
      timings_(timings) {
  if (!waits_.sleep_1ms) waits_.sleep_1ms = sleep_a_millisecond;
  pool_.assign(POOL_SIZE, std::vector<std::uint8_t>(nv12_size(width_, height_)));
}

HardwareEncoder::~HardwareEncoder() {
  transform_->shut_down();
  candidate_->shutdown_object();
}

bool HardwareEncoder::met(PumpUntil until, const std::vector<EncodedFrame>& out, std::uint64_t target) const {
  switch (until) {
    case PumpUntil::NeedInput: return need_input_ > 0;
    case PumpUntil::NewOutput: return out.size() > target;
    case PumpUntil::FreeSlot: return in_flight_ < POOL_SIZE;
    case PumpUntil::DrainComplete: return drain_complete_;
  }
  return false;
}

MediaResult<void> HardwareEncoder::take_output(std::vector<EncodedFrame>& out) {
  auto got = transform_->process_output();
  if (!got) return media_fail(got.error());
  switch (got->kind) {
    case TransformOutput::Kind::None: return {};
    case TransformOutput::Kind::StreamChange: return transform_->renegotiate_output();
    case TransformOutput::Kind::Sample: break;
  }
  if (in_flight_ > 0) --in_flight_;
  auto frame = normalize_h264_output(output_, got->bytes);
  if (!frame) return media_fail(frame.error());
  out.push_back(std::move(*frame));
  return {};
}

MediaResult<bool> HardwareEncoder::pump(std::vector<EncodedFrame>& out, PumpUntil until, std::uint64_t target,
                                        std::chrono::milliseconds timeout) {
  const base::MonoTime deadline = waits_.clock->now() + timeout;
  for (;;) {
    auto event = transform_->next_event();
    if (!event) return media_fail(event.error());
    if (!*event) {
      // Tested only with the queue empty, so every queued event is handled before a return.
      if (met(until, out, target)) return true;
      if (waits_.clock->now() >= deadline) return false;
      waits_.sleep_1ms();
      continue;
    }
    const TransformEvent e = **event;
    if ((e.status & 0x80000000u) != 0) return media_fail(MediaError::os(e.status));
    switch (e.type) {
      case EVENT_NEED_INPUT: ++need_input_; break;
      case EVENT_HAVE_OUTPUT:
        if (auto ok = take_output(out); !ok) return media_fail(ok.error());
        break;
      case EVENT_DRAIN_COMPLETE: drain_complete_ = true; break;
      default: break;
    }
  }
}

MediaResult<std::vector<EncodedFrame>> HardwareEncoder::encode(const FrameView& frame, bool force_keyframe,
                                                               std::uint64_t time, std::uint64_t duration) {
  if (frame.format != PixelFormat::Bgra) return media_fail(MediaError::invalid(texts::INPUT_NOT_BGRA));
  // The converter and the input are checked before any wait: a refused input must fail at once, not after
  // the slot wait has taken output that this failed call would then drop.
  if (auto ok = prepare_nv12_converter(converter_, frame, width_, height_); !ok) return media_fail(ok.error());
  std::vector<EncodedFrame> out;
  if (in_flight_ >= POOL_SIZE) {
    auto freed = pump(out, PumpUntil::FreeSlot, 0, timings_.slot_wait);
    if (!freed) return media_fail(freed.error());
    if (!*freed) return media_fail(MediaError::os(TIMEOUT_CODE, texts::SLOT_TIMEOUT));
    if (in_flight_ >= POOL_SIZE) return media_fail(MediaError::invalid(texts::NO_SLOT));
  }
  auto& slot = pool_[next_];
  if (auto ok = converter_->convert(frame, width_, height_, PixelFormat::Nv12, slot); !ok) {
    return media_fail(ok.error());
  }
  if (need_input_ == 0) {
    auto asked = pump(out, PumpUntil::NeedInput, 0, timings_.input_wait);
    if (!asked) return media_fail(asked.error());
    if (!*asked) return media_fail(MediaError::os(TIMEOUT_CODE, texts::INPUT_TIMEOUT));
  }
  if (force_keyframe) {
    if (auto ok = transform_->force_keyframe(); !ok) return media_fail(ok.error());
  }
  if (auto ok = transform_->process_input(slot, time, duration); !ok) return media_fail(ok.error());
  --need_input_;
  next_ = (next_ + 1) % POOL_SIZE;
  ++in_flight_;
  // Running out of time here is no error: later calls and polls collect the frame.
  auto waited = pump(out, PumpUntil::NewOutput, out.size(), timings_.output_wait);
  if (!waited) return media_fail(waited.error());
  return out;
}

MediaResult<std::vector<EncodedFrame>> HardwareEncoder::poll() {
  std::vector<EncodedFrame> out;
  if (drain_complete_) return out;
  auto done = pump(out, PumpUntil::NewOutput, std::numeric_limits<std::uint64_t>::max(), std::chrono::milliseconds(0));
  if (!done) return media_fail(done.error());
  return out;
}

MediaResult<std::vector<EncodedFrame>> HardwareEncoder::drain() {
  drain_complete_ = false;
  if (auto ok = transform_->command_drain(); !ok) return media_fail(ok.error());
  std::vector<EncodedFrame> out;
  auto done = pump(out, PumpUntil::DrainComplete, 0, timings_.drain_wait);
  if (!done) return media_fail(done.error());
  if (!*done) return media_fail(MediaError::os(TIMEOUT_CODE, texts::DRAIN_TIMEOUT));
  in_flight_ = 0;
  return out;
}

namespace {

MediaResult<std::unique_ptr<AsyncTransform>> set_up(TransformCandidate& candidate, const EncoderConfig& config,
                                                    bool intel) {
  auto transform = candidate.activate();
  if (!transform) return media_fail(transform.error());
  if (!*transform) return media_fail(MediaError::os(E_FAIL_CODE));
  if (!(*transform)->is_async()) return media_fail(MediaError::no_encoder(texts::NOT_ASYNC));
  std::optional<std::uint32_t> buffer;
  if (intel) buffer = bitrate_bps(config.kbps) / 32;
  if (auto ok = (*transform)->configure(encoder_settings(config), buffer); !ok) return media_fail(ok.error());
  if (auto ok = (*transform)->start_streaming(); !ok) return media_fail(ok.error());
  return transform;
}

}  // namespace

MediaResult<HardwareCreation> create_hardware_mft(std::vector<std::unique_ptr<TransformCandidate>> candidates,
                                                  const EncoderConfig& config, PumpWaits waits,
                                                  HardwareTimings timings) {
  MediaError error = MediaError::no_encoder(texts::NO_HARDWARE_ENCODER);
  for (auto& candidate : candidates) {
    if (!candidate) continue;
    const std::optional<std::string> read = candidate->friendly_name();
    const std::string name = read ? *read : std::string(texts::NO_NAME);
    const bool intel = read && read->find("Intel") != std::string::npos;
    auto transform = set_up(*candidate, config, intel);
    if (!transform) {
      candidate->shutdown_object();
      error = transform.error();
      continue;
    }
    auto encoder = std::make_unique<HardwareEncoder>(std::move(candidate), std::move(*transform), config,
                                                     std::move(waits), timings);
    return HardwareCreation{std::move(encoder), name};
  }
  return media_fail(error);
}

}  // namespace media
