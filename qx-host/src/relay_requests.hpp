#pragma once

// The host's answer to a relay request (consent prompts, chat, sound, elevation, registration,
// Wake-on-LAN), per mode: window mode asks the customer first, service mode starts sessions at once and
// refuses what needs a person at the PC.

#include <memory>
#include <string>
#include <string_view>

#include "host_shared.hpp"
#include "proto/link_msg.hpp"

namespace qx_host {

// Synchronous: it answers only by queuing on the outbox or by starting tasks and blocking jobs, never
// by writing to the connection. Ping, Outdated, Busy and Revoked never reach it; the relay session
// handles those, and DeviceRegistered belongs to the registration exchange.
void handle_relay_msg(HostShared& shared, proto::RelayMsg msg);

// The name unchanged when it is a valid account name (1 to 128 bytes, no control character), else
// "담당자".
std::string sanitize_peer_name(std::string_view name);

// Blocking job after the customer agreed to a registration: runs "install --code <code> <relaunch
// args>" elevated, waits for it and tells the viewer how it went. Nothing in service mode.
void registration_job(std::shared_ptr<HostShared> shared, proto::ViewerId viewer, std::string code);

// Blocking job of service mode: a viewer's chat line as a message box in the console session.
void console_message_job(HostShared& shared, std::string name, std::string text);

}  // namespace qx_host
