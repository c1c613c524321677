#pragma once

// One viewer's voice session: its own relay connection, announced by Voice, then audio frames both
// ways on channel Control, each payload one byte list. This PC's audio goes out as one 20 ms chunk per
// frame (from the microphone in a call, from what the PC plays when listening); in a call what the
// viewer sends is played. Started and ended through HostShared, which keeps the peer's voice state.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "proto/link_msg.hpp"
#include "qx_host/text_result.hpp"
#include "runtime/cancellation.hpp"

namespace qx_host {

class HostShared;

namespace sound {

// The payload of one outgoing frame: the chunk as a byte list (C0 07 and 960 bytes).
proto::Bytes voice_frame_payload(std::span<const std::uint8_t> chunk);
// The audio of an incoming payload: one byte list that fills the whole payload; nullopt otherwise.
std::optional<proto::Bytes> voice_frame_audio(std::span<const std::uint8_t> payload);

// What the session says when its capture has ended: no microphone in a call, no output to record
// when listening.
std::string_view no_device_text(proto::VoiceMode mode);

// The voice session itself; success when it ended quietly (the connection broke or misbehaved while
// streaming), a display text for the viewer otherwise. Cancelling it closes the connection and stops
// the audio threads.
asio::awaitable<TextResult<void>> run_voice(std::shared_ptr<HostShared> shared, proto::ViewerId viewer,
                                            proto::VoiceMode mode, rt::CancellationToken voice);

// The task of one voice session: run_voice raced against `voice`; a text ends with Notice then Deny
// for the viewer; an end on its own clears the peer's voice if it is still this session's.
asio::awaitable<void> host_sound_task(std::shared_ptr<HostShared> shared, proto::ViewerId viewer, proto::VoiceMode mode,
                                      rt::CancellationToken voice);

}  // namespace sound
}  // namespace qx_host
