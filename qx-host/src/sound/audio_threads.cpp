#include "sound/audio_threads.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "texts.hpp"

namespace qx_host::sound {

namespace {

constexpr std::string_view LOG_TARGET = "qx_host::sound";

void capture_thread(std::shared_ptr<AudioBackend> backend, bool use_mic, MicChunks::Sender chunks,
                    rt::CancellationToken stop, AudioTimings timings) {
  auto device = backend->open_capture(use_mic);
  TextResult<void> ended = device ? capture_loop(**device, chunks, stop, timings) : text_error(device.error());
  if (!ended) base::log::warn(LOG_TARGET, texts::CAPTURE_FAILED_LOG, ended.error());
  // `chunks` goes with this frame: the session sees its queue closed.
}

void playback_thread(std::shared_ptr<AudioBackend> backend, std::shared_ptr<SpeakerQueue> queue,
                     rt::CancellationToken stop, AudioTimings timings) {
  auto device = backend->open_render();
  TextResult<void> ended = device ? playback_loop(**device, *queue, stop, timings) : text_error(device.error());
  if (!ended) base::log::warn(LOG_TARGET, texts::PLAYBACK_FAILED_LOG, ended.error());
  // The session's sends fail from here on; the call goes on without its sound.
  queue->close();
}

}  // namespace

TextResult<void> capture_loop(CaptureDevice& device, const MicChunks::Sender& chunks, const rt::CancellationToken& stop,
                              AudioTimings timings) {
  auto started = device.start();
  if (!started) return started;
  AudioBytes buffer;
  for (;;) {
    if (stop.is_cancelled() || chunks.is_closed()) {
      device.stop();
      return {};
    }
    std::this_thread::sleep_for(timings.poll);
    for (;;) {
      auto waiting = device.next_packet_size();
      if (!waiting) return text_error(waiting.error());
      if (*waiting == 0) break;
      auto packet = device.get_packet();
      if (!packet) return text_error(packet.error());
      const std::size_t bytes = packet->frames * BYTES_PER_FRAME;
      if (packet->silent || packet->data == nullptr) {
        buffer.resize(buffer.size() + bytes, 0);
      } else {
        buffer.insert(buffer.end(), packet->data, packet->data + bytes);
      }
      auto released = device.release_packet(packet->frames);
      if (!released) return released;
    }
    std::size_t taken = 0;
    for (; buffer.size() - taken >= CHUNK_BYTES; taken += CHUNK_BYTES) {
      const auto* first = buffer.data() + taken;
      // A full or closed queue drops the chunk: the capture side never waits.
      (void)chunks.try_push(AudioBytes(first, first + CHUNK_BYTES));
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

TextResult<void> playback_loop(RenderDevice& device, SpeakerQueue& queue, const rt::CancellationToken& stop,
                               AudioTimings timings) {
  auto started = device.start();
  if (!started) return started;
  const std::size_t room_frames = device.buffer_frames();
  AudioBytes backlog;
  std::vector<AudioBytes> arrived;
  for (;;) {
    if (stop.is_cancelled()) {
      device.stop();
      return {};
    }
    arrived.clear();
    if (queue.take_all(timings.poll, arrived) == SpeakerQueue::Taken::Ended) {
      device.stop();
      return {};
    }
    for (const auto& bytes : arrived) backlog.insert(backlog.end(), bytes.begin(), bytes.end());
    if (backlog.size() > BACKLOG_LIMIT) {
      backlog.erase(backlog.begin(), backlog.end() - static_cast<std::ptrdiff_t>(BACKLOG_KEEP));
    }
    auto padding = device.padding_frames();
    if (!padding) return text_error(padding.error());
    const std::size_t free_frames = *padding > room_frames ? 0 : room_frames - *padding;
    const std::size_t n = std::min(free_frames, backlog.size() / BYTES_PER_FRAME);
    if (n == 0) continue;
    const std::size_t bytes = n * BYTES_PER_FRAME;
    auto written = device.write_frames(std::span<const std::uint8_t>(backlog.data(), bytes));
    if (!written) return written;
    backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(bytes));
  }
}

MicChunks::Receiver start_capture(std::shared_ptr<AudioBackend> backend, bool use_mic, rt::CancellationToken stop,
                                  AudioTimings timings) {
  auto [sender, receiver] = MicChunks::make(MIC_CHUNKS_CAPACITY);
  // A thread that cannot be started throws, which ends the process: there is no way on without it.
  std::thread(capture_thread, std::move(backend), use_mic, std::move(sender), std::move(stop), timings).detach();
  return std::move(receiver);
}

SpeakerSender start_playback(std::shared_ptr<AudioBackend> backend, rt::CancellationToken stop, AudioTimings timings) {
  auto queue = std::make_shared<SpeakerQueue>();
  std::thread(playback_thread, std::move(backend), queue, std::move(stop), timings).detach();
  return SpeakerSender(std::move(queue));
}

}  // namespace qx_host::sound
