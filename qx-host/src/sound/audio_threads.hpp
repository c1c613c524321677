#pragma once

// The audio threads of one voice session: a capture thread that cuts what the device records into
// 20 ms chunks for `mic_chunks`, and in a call a playback thread that plays what arrives on
// `speaker_queue`. They are plain threads, never runtime workers, and they meet the session only
// through the two queues and its stop token. Nothing waits for them to end: each leaves within one
// round once the stop token is cancelled or its queue's other end is gone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qx_host/text_result.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/handoff.hpp"
#include "runtime/queue.hpp"
#include "sound/audio_device.hpp"

namespace qx_host::sound {

using AudioBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t MIC_CHUNKS_CAPACITY = 50;  // 1 s of audio waiting for the network
// The playback backlog: past 0.5 s it is cut to its last 0.1 s.
inline constexpr std::size_t BACKLOG_LIMIT = 24'000;
inline constexpr std::size_t BACKLOG_KEEP = 4'800;
inline constexpr std::chrono::milliseconds AUDIO_POLL{10};

struct AudioTimings {
  std::chrono::milliseconds poll = AUDIO_POLL;  // the capture sleep, the playback's longest wait
};

// Chunks of CHUNK_BYTES from the capture thread; it only ever offers them.
using MicChunks = rt::AsyncQueue<AudioBytes>;

// Byte lists from the session to the playback thread: unbounded, because the playback thread takes
// everything waiting each round and then cuts its backlog, so the queue never holds more than one
// round of what arrives. The session holds the sender; the thread closes the queue when it ends.
using SpeakerQueue = rt::ThreadQueue<AudioBytes>;
using SpeakerSender = rt::ThreadQueueSender<AudioBytes>;

// The loops, over a device already opened. Success when stopped (the token, or the other end of the
// queue gone); the device's error text otherwise.
[[nodiscard]] TextResult<void> capture_loop(CaptureDevice& device, const MicChunks::Sender& chunks,
                                            const rt::CancellationToken& stop, AudioTimings timings = {});
[[nodiscard]] TextResult<void> playback_loop(RenderDevice& device, SpeakerQueue& queue,
                                             const rt::CancellationToken& stop, AudioTimings timings = {});

// Start one thread each; the capture side's queue closes when its thread ends. A failure of the
// device is logged ("소리를 듣지 못함: {}" / "소리를 들려주지 못함: {}", target qx_host::sound).
MicChunks::Receiver start_capture(std::shared_ptr<AudioBackend> backend, bool use_mic, rt::CancellationToken stop,
                                  AudioTimings timings = {});
SpeakerSender start_playback(std::shared_ptr<AudioBackend> backend, rt::CancellationToken stop,
                             AudioTimings timings = {});

}  // namespace qx_host::sound
