#pragma once

// The host's answer to a relay request (consent prompts, chat, sound, elevation, Wake-on-LAN, ...).

#include "proto/link_msg.hpp"
#include "qx_host/host_shared.hpp"

namespace qx_host {

// Synchronous: it answers only by queuing on the outbox or by starting tasks, never by writing to the
// connection. Ping, Outdated, Busy and Revoked never reach it; the relay session handles those.
void handle_relay_msg(HostShared& shared, proto::RelayMsg msg);

}  // namespace qx_host
