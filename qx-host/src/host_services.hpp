#pragma once

// What the host's relay requests, bridges and jobs reach outside the process, in one record that a
// HostShared holds: the real system by default, fakes and short timings in tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent/screen_session.hpp"
#include "agent/server.hpp"
#include "platform/console_message.hpp"
#include "platform/elevation.hpp"
#include "platform/udp_broadcast.hpp"
#include "qx_host/elevated_restart.hpp"
#include "relay_connection.hpp"
#include "sound/audio_threads.hpp"

namespace qx_host {

// Console messages of service mode that may be under way at once; more are dropped.
inline constexpr std::size_t CONSOLE_MESSAGE_JOBS = 4;

struct HostServices {
  // Elevation.
  std::function<bool()> is_elevated = [] { return platform::process_is_elevated(); };
  Elevator elevate = system_elevator();
  ExePathSource own_exe = [] { return own_executable(); };
  std::function<std::uint64_t()> now = [] { return unix_now(); };
  std::chrono::milliseconds elevation_quit_delay = ELEVATION_QUIT_DELAY;
  std::function<RunOnceEntry()> run_once_entry = [] { return run_once_place(); };

  // Service mode's console messages and Wake-on-LAN.
  platform::ConsoleMessenger* messenger = &platform::desktop_console_messenger();
  std::size_t console_message_jobs = CONSOLE_MESSAGE_JOBS;
  std::shared_ptr<std::atomic<std::size_t>> console_messages_running = std::make_shared<std::atomic<std::size_t>>(0);
  platform::UdpDestination wake_on_lan_to;

  // The bridge: its relay connections and the agent it starts.
  RelayTimings relay;
  Resolver resolve = system_resolve;
  agent::AgentOptions agent;  // `name` is set from machine_label() for every agent
  // A viewer's Ctrl+Alt+Del: only the service may send it.
  agent::SasSender send_sas = agent::send_sas_unavailable;

  // Voice calls: the sound system and the audio threads' poll.
  std::shared_ptr<sound::AudioBackend> audio = sound::pulse_audio_backend();
  sound::AudioTimings audio_timings;
};

}  // namespace qx_host
