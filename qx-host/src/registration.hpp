#pragma once

// PC registration: one relay connection that trades a one-time code for the device identity the
// always-on service presents from then on. One attempt, one reply, no retry, nothing logged.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/io_error.hpp"
#include "proto/link_msg.hpp"
#include "qx_host/config.hpp"
#include "relay_connection.hpp"
#include "system_info.hpp"

namespace qx_host {

// What the relay handed out, unchanged.
struct DeviceIdentity {
  std::string id;
  proto::Bytes32 secret{};
  bool operator==(const DeviceIdentity&) const = default;
};

using RegistrationResult = base::Result<DeviceIdentity, std::string>;

// The decision by the first outcome of the reply read: nullopt when no complete message came in time.
[[nodiscard]] RegistrationResult registration_result(const std::optional<base::Result<proto::RelayMsg>>& reply);

// A blocking description of this PC for Hello.
using SystemInfoSource = std::function<proto::SystemInfo()>;

// Connects (with the pin), describes this PC only then, sends Hello{Register{code}}, waits
// timings.register_reply for one reply and closes. Runs alone on a single-thread runtime:
// `describe` is called right on its thread.
[[nodiscard]] asio::awaitable<RegistrationResult> register_device(
    Config config, std::string code, RelayNet net,
    SystemInfoSource describe = static_cast<proto::SystemInfo (*)()>(&system_info));

}  // namespace qx_host
