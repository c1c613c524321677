#pragma once

// The host's root task: one relay session at a time for as long as the host runs. Between sessions the
// loop shows why the last one ended, waits its delay and connects again.

// clang-format off
#include <cstddef>
// clang-format on

#include <asio/awaitable.hpp>
#include <memory>

#include "qx_host/host_shared.hpp"
#include "qx_host/system_info.hpp"
#include "relay_connection.hpp"
#include "relay_session.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace qx_host {

// What the loop takes from its surroundings; the defaults are the real ones.
struct HostLoopOptions {
  RelayTimings timings;
  Resolver resolve = system_resolve;
  SystemInfoSource system_info = static_cast<proto::SystemInfo (*)()>(&qx_host::system_info);
};

// One session for `shared`: Hello with its host_role, relay requests to handle_relay_msg. `outbox` is
// the loop's receiver.
[[nodiscard]] asio::awaitable<RelaySessionError> run_relay_session(std::shared_ptr<HostShared> shared,
                                                                   Outbox::Receiver& outbox, RelayNet net,
                                                                   SystemInfoSource describe);

// Runs until `token` is cancelled, then cancels every viewer session and drops the outbox receiver.
// `runtime` must be the runtime running this loop: it is stored in `shared` for work started from
// other threads. A second loop on the same HostShared returns at once and does nothing.
asio::awaitable<void> run_host_loop(std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                                    rt::RuntimeHandle runtime, HostLoopOptions options = {});

}  // namespace qx_host
