#pragma once

// The host's root task: one relay session at a time for as long as the host runs. Between sessions the
// loop shows why the last one ended, waits its delay and connects again.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "host_shared.hpp"
#include "relay_connection.hpp"
#include "relay_session.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "system_info.hpp"

namespace qx_host {

// What the loop takes from its surroundings; the defaults are the real ones.
struct HostLoopOptions {
  RelayTimings timings;
  Resolver resolve = system_resolve;
  SystemInfoSource system_info = static_cast<proto::SystemInfo (*)()>(&qx_host::system_info);
  std::chrono::milliseconds sessions_grace = SESSIONS_END_GRACE;
};

// One session for `shared`: Hello with its host_role, relay requests to handle_relay_msg. `outbox` is
// the loop's receiver.
[[nodiscard]] asio::awaitable<RelaySessionError> run_relay_session(std::shared_ptr<HostShared> shared,
                                                                   Outbox::Receiver& outbox, RelayNet net,
                                                                   SystemInfoSource describe);

// Runs until `token` is cancelled, then drops the outbox receiver and ends every viewer session
// (HostSessions::end_all within `options.sessions_grace`) before it returns.
// `runtime` must be the runtime running this loop: it is stored in `shared` for work started from
// other threads. A second loop on the same HostShared returns at once and does nothing.
asio::awaitable<void> run_host_loop(std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                                    rt::RuntimeHandle runtime, HostLoopOptions options = {});

}  // namespace qx_host
