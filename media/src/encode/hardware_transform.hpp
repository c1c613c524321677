#pragma once

// Drives an asynchronous hardware encoder: candidates tried in order, a pool of four input slots, and an
// event queue polled without blocking under bounded waits. The device itself sits behind AsyncTransform,
// so the logic runs against a scripted fake in tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "encode/backends.hpp"
#include "encode/encoder_settings.hpp"

namespace media {

inline constexpr std::uint32_t EVENT_NEED_INPUT = 601;
inline constexpr std::uint32_t EVENT_HAVE_OUTPUT = 602;
inline constexpr std::uint32_t EVENT_DRAIN_COMPLETE = 603;

struct TransformEvent {
  std::uint32_t type = 0;
  std::uint32_t status = 0;  // 0, or a failure code with the high bit set
};

struct TransformOutput {
  enum class Kind { None, Sample, StreamChange };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bytes;  // Sample only
};

class AsyncTransform {
 public:
  virtual ~AsyncTransform() = default;
  virtual bool is_async() = 0;
  // Rate control, profile and sizes; the VBV buffer in bits only for encoders that need it set.
  [[nodiscard]] virtual MediaResult<void> configure(const EncoderSettings& settings,
                                                    std::optional<std::uint32_t> vbv_buffer_bits) = 0;
  [[nodiscard]] virtual MediaResult<void> start_streaming() = 0;
  // The next queued event without waiting; none when the queue is empty.
  [[nodiscard]] virtual MediaResult<std::optional<TransformEvent>> next_event() = 0;
  [[nodiscard]] virtual MediaResult<TransformOutput> process_output() = 0;
  // Picks the H.264 output type again after a stream change.
  [[nodiscard]] virtual MediaResult<void> renegotiate_output() = 0;
  [[nodiscard]] virtual MediaResult<void> force_keyframe() = 0;
  [[nodiscard]] virtual MediaResult<void> process_input(std::span<const std::uint8_t> nv12, std::uint64_t time,
                                                        std::uint64_t duration) = 0;
  [[nodiscard]] virtual MediaResult<void> command_drain() = 0;
  virtual void set_bitrate(std::uint32_t bps) = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> read_bitrate() = 0;
  // Ends streaming and shuts the transform down; results ignored.
  virtual void shut_down() = 0;
};

class TransformCandidate {
 public:
  virtual ~TransformCandidate() = default;
  // None when the name cannot be read.
  virtual std::optional<std::string> friendly_name() = 0;
  [[nodiscard]] virtual MediaResult<std::unique_ptr<AsyncTransform>> activate() = 0;
  virtual void shutdown_object() = 0;
};

// How the pump waits: the clock it reads and a pause of about one millisecond.
struct PumpWaits {
  const base::Clock* clock = &base::SystemClock::instance();
  std::function<void()> sleep_1ms;
};

struct HardwareTimings {
  std::chrono::milliseconds slot_wait{2000};
  std::chrono::milliseconds input_wait{2000};
  std::chrono::milliseconds output_wait{40};
  std::chrono::milliseconds drain_wait{2000};
};

enum class PumpUntil { NeedInput, NewOutput, FreeSlot, DrainComplete };

inline constexpr std::uint32_t POOL_SIZE = 4;

class HardwareEncoder final : public HardwareBackend {
 public:
  HardwareEncoder(std::unique_ptr<TransformCandidate> candidate, std::unique_ptr<AsyncTransform> transform,
                  const EncoderConfig& config, PumpWaits waits, HardwareTimings timings);
  ~HardwareEncoder() override;

  MediaResult<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe, std::uint64_t time,
                                                std::uint64_t duration) override;
  MediaResult<std::vector<EncodedFrame>> poll() override;
  MediaResult<std::vector<EncodedFrame>> drain() override;
  void set_bitrate(std::uint32_t bps) override { transform_->set_bitrate(bps); }
  std::optional<std::uint32_t> read_bitrate() override { return transform_->read_bitrate(); }

  // Handles every queued event, then tests the condition; waits in 1 ms steps up to `timeout`.
  [[nodiscard]] MediaResult<bool> pump(std::vector<EncodedFrame>& out, PumpUntil until, std::uint64_t target,
                                       std::chrono::milliseconds timeout);

  std::uint32_t in_flight() const { return in_flight_; }
  std::uint32_t need_input() const { return need_input_; }
  std::uint32_t next_slot() const { return next_; }
  bool drain_complete() const { return drain_complete_; }
  const std::optional<FrameConverter>& converter() const { return converter_; }

 private:
  [[nodiscard]] MediaResult<void> take_output(std::vector<EncodedFrame>& out);
  bool met(PumpUntil until, const std::vector<EncodedFrame>& out, std::uint64_t target) const;

  std::unique_ptr<TransformCandidate> candidate_;
  std::unique_ptr<AsyncTransform> transform_;
  std::uint32_t width_;
  std::uint32_t height_;
  PumpWaits waits_;
  HardwareTimings timings_;
  std::vector<std::vector<std::uint8_t>> pool_;
  H264OutputState output_;
  std::optional<FrameConverter> converter_;
  std::uint32_t next_ = 0;
  std::uint32_t in_flight_ = 0;
  std::uint32_t need_input_ = 0;
  bool drain_complete_ = false;
};

// Tries the candidates in order; the first whose set-up completes serves. A failed one is shut down and
// its error kept; with no candidate the error is NoEncoder "하드웨어 H.264 인코더 MFT 없음".
[[nodiscard]] MediaResult<HardwareCreation> create_hardware_mft(
    std::vector<std::unique_ptr<TransformCandidate>> candidates, const EncoderConfig& config, PumpWaits waits,
    HardwareTimings timings = {});

// The hardware encoders of this machine: the render nodes in `node_dir` that open as VA-API devices, in the
// order of their names; empty without VA-API support.
[[nodiscard]] std::vector<std::unique_ptr<TransformCandidate>> hardware_candidates(
    const EncoderConfig& config, const std::filesystem::path& node_dir);

}  // namespace media
