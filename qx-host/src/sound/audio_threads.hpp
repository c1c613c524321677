#pragma once

// The audio threads of one voice session: a capture thread that cuts what the device records into
// 20 ms chunks for `mic_chunks`, and in a call a playback thread that plays what arrives on
// `speaker_queue`. They are plain threads, never runtime workers, and they meet the session only
// through the two queues and its stop token. Nothing waits for them to end: each leaves within one
// round once the stop token is cancelled or its queue's other end is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qx_host/text_result.hpp"
#include "runtime/cancellation.hpp"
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
// round of what arrives.
class SpeakerQueue {
  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<AudioBytes> items;  // guarded by `mutex`, as are the flags
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // False when the playback thread has gone; the bytes are dropped then.
    bool send(AudioBytes bytes) const;

   private:
    friend class SpeakerQueue;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();
    enum class Taken { Items, TimedOut, Ended };
    // Waits up to `limit` for an item, then moves every waiting item to `out`. Ended once the sender
    // is gone and nothing is left.
    Taken take_all(std::chrono::milliseconds limit, std::vector<AudioBytes>& out);

   private:
    friend class SpeakerQueue;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends make();
};

// The loops, over a device already opened. Success when stopped (the token, or the other end of the
// queue gone); the device's error text otherwise.
[[nodiscard]] TextResult<void> capture_loop(CaptureDevice& device, const MicChunks::Sender& chunks,
                                            const rt::CancellationToken& stop, AudioTimings timings = {});
[[nodiscard]] TextResult<void> playback_loop(RenderDevice& device, SpeakerQueue::Receiver& queue,
                                             const rt::CancellationToken& stop, AudioTimings timings = {});

// Start one thread each; the capture side's queue closes when its thread ends. A failure of the
// device is logged ("소리를 듣지 못함: {}" / "소리를 들려주지 못함: {}", target qx_host::sound).
MicChunks::Receiver start_capture(std::shared_ptr<AudioBackend> backend, bool use_mic, rt::CancellationToken stop,
                                  AudioTimings timings = {});
SpeakerQueue::Sender start_playback(std::shared_ptr<AudioBackend> backend, rt::CancellationToken stop,
                                    AudioTimings timings = {});

}  // namespace qx_host::sound
