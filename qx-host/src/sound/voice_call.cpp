#include "sound/voice_call.hpp"

#include <optional>

#include "host_services.hpp"
#include "host_shared.hpp"
#include "proto/frame.hpp"
#include "relay_connection.hpp"
#include "runtime/race.hpp"
#include "sound/audio_threads.hpp"
#include "texts.hpp"

namespace qx_host::sound {

namespace {

// This PC's audio to the viewer. A closed queue means the capture has ended; a failed write is the
// connection's end, which is quiet.
asio::awaitable<TextResult<void>> send_loop(RelayStream& relay, MicChunks::Receiver& chunks, proto::VoiceMode mode) {
  for (;;) {
    auto chunk = co_await chunks.async_pop();
    if (!chunk) co_return text_error(std::string(no_device_text(mode)));
    const proto::Bytes payload = voice_frame_payload(*chunk);
    auto written = co_await proto::write_frame(relay, proto::Channel::Control, payload);
    if (!written) co_return TextResult<void>{};
  }
}

// The viewer's audio, played in a call and dropped otherwise. Anything unexpected ends the session
// quietly.
asio::awaitable<TextResult<void>> receive_loop(RelayStream& relay, const SpeakerSender* speaker) {
  for (;;) {
    auto frame = co_await proto::read_frame(relay, proto::LINK_MAX_FRAME);
    if (!frame || frame->channel != proto::Channel::Control) co_return TextResult<void>{};
    auto audio = voice_frame_audio(frame->payload);
    if (!audio) co_return TextResult<void>{};
    // A playback thread that has ended makes the send fail; the call goes on without it.
    if (speaker != nullptr) (void)speaker->push(std::move(*audio));
  }
}

}  // namespace

proto::Bytes voice_frame_payload(std::span<const std::uint8_t> chunk) { return proto::encode_voice_payload(chunk); }

std::optional<proto::Bytes> voice_frame_audio(std::span<const std::uint8_t> payload) {
  auto audio = proto::decode_voice_payload(payload);
  if (!audio) return std::nullopt;
  return std::move(*audio);
}

std::string_view no_device_text(proto::VoiceMode mode) {
  return mode == proto::VoiceMode::Call ? texts::NO_MICROPHONE : texts::NO_SOUND_OUTPUT;
}

asio::awaitable<TextResult<void>> run_voice(std::shared_ptr<HostShared> shared, proto::ViewerId viewer,
                                            proto::VoiceMode mode, rt::CancellationToken voice) {
  auto runtime = shared->runtime();
  if (!runtime) co_return text_error(std::string(texts::RELAY_UNREACHABLE));
  const HostServices& services = *shared->services;

  RelayNet net{services.relay, services.resolve, runtime->pool};
  auto connecting = connect_relay_timeout(shared->config, std::move(net));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return text_error(std::move(connected.error()));
  RelayStream relay = std::move(*connected);
  const proto::HostMsg announce = proto::host::Voice{viewer};
  const bool sent = co_await send_host_msg(relay, announce, services.relay.write);
  if (!sent) co_return text_error(std::string(texts::VOICE_SEND_FAILED));

  // Both audio threads watch `stop`; the guard cancels it however this session ends.
  const rt::CancellationToken stop = voice.child();
  const rt::DropGuard stop_on_exit = stop.drop_guard();
  const bool call = mode == proto::VoiceMode::Call;
  MicChunks::Receiver chunks = start_capture(services.audio, call, stop, services.audio_timings);
  std::optional<SpeakerSender> speaker;
  if (call) speaker.emplace(start_playback(services.audio, stop, services.audio_timings));

  auto sending = send_loop(relay, chunks, mode);
  auto receiving = receive_loop(relay, speaker ? &*speaker : nullptr);
  auto raced = co_await rt::race(std::move(sending), std::move(receiving));
  relay.close();
  co_return raced.winner == 0 ? std::move(*raced.first) : std::move(*raced.second);
}

asio::awaitable<void> host_sound_task(std::shared_ptr<HostShared> shared, proto::ViewerId viewer, proto::VoiceMode mode,
                                      rt::CancellationToken voice) {
  auto session = run_voice(shared, viewer, mode, voice);
  auto ended = co_await rt::race(voice, std::move(session));
  if (ended && !*ended) {
    shared->send_notice(viewer, std::move(ended->error()));
    (void)shared->outbox.try_push(proto::host::Deny{viewer});
  }
  if (!voice.is_cancelled()) shared->voice_ended(viewer, voice);
}

}  // namespace qx_host::sound
