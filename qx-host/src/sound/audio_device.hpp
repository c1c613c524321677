#pragma once

// The audio devices a voice call uses, as the capture and playback loops see them: a capture device
// (the default microphone, or a loopback recording of the default output) that hands out packets, and
// a render device (the default output) with a buffer that is filled ahead of playing. One backend per
// sound system (audio_pulse.cpp); audio_null.cpp has none. Every call is made from the one audio
// thread that opened the device.
//
// The format is fixed in both directions and on the wire: signed 16-bit little-endian PCM, one
// channel, 24,000 frames per second.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qx_host/text_result.hpp"

namespace qx_host::sound {

inline constexpr std::uint32_t SAMPLE_RATE = 24'000;
inline constexpr std::size_t BYTES_PER_FRAME = 2;
// 480 frames, 20 ms: the unit the capture side sends.
inline constexpr std::size_t CHUNK_BYTES = 960;
// The device buffer: 200 ms.
inline constexpr std::size_t DEVICE_BUFFER_FRAMES = SAMPLE_RATE / 5;

// One packet of captured audio: `frames` frames at `data`, or as many frames of silence.
struct CapturePacket {
  const std::uint8_t* data = nullptr;  // null for silence
  std::size_t frames = 0;
  bool silent = false;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  [[nodiscard]] virtual TextResult<void> start() = 0;
  virtual void stop() = 0;  // its failure is of no interest: the device is dropped next
  // Frames in the next packet; 0 when none is waiting.
  [[nodiscard]] virtual TextResult<std::size_t> next_packet_size() = 0;
  // The next packet, valid until release_packet.
  [[nodiscard]] virtual TextResult<CapturePacket> get_packet() = 0;
  [[nodiscard]] virtual TextResult<void> release_packet(std::size_t frames) = 0;
};

class RenderDevice {
 public:
  virtual ~RenderDevice() = default;
  [[nodiscard]] virtual TextResult<void> start() = 0;
  virtual void stop() = 0;
  // The device buffer, B frames.
  virtual std::size_t buffer_frames() const = 0;
  // Frames written and not yet played, P (it may exceed B).
  [[nodiscard]] virtual TextResult<std::size_t> padding_frames() = 0;
  // Hands whole frames to the device; `bytes` holds at most B - P of them.
  [[nodiscard]] virtual TextResult<void> write_frames(std::span<const std::uint8_t> bytes) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The default microphone (`use_mic`), else a loopback recording of the default output.
  [[nodiscard]] virtual TextResult<std::unique_ptr<CaptureDevice>> open_capture(bool use_mic) = 0;
  // The default output.
  [[nodiscard]] virtual TextResult<std::unique_ptr<RenderDevice>> open_render() = 0;
};

// The sound system's server (PulseAudio, or PipeWire's PulseAudio server): the session's own when
// `server` is empty, else that address ("unix:/path"). A server is never started on demand.
std::shared_ptr<AudioBackend> pulse_audio_backend(std::string server = {});
// No devices at all: every open fails.
std::shared_ptr<AudioBackend> null_audio_backend();

}  // namespace qx_host::sound
