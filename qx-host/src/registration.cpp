#include "registration.hpp"

#include <variant>

#include "qx_link/link.hpp"
#include "runtime/race.hpp"
#include "texts.hpp"

namespace qx_host {

namespace {
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
}  // namespace

RegistrationResult registration_result(const std::optional<base::Result<proto::RelayMsg>>& reply) {
  if (!reply || !reply->has_value()) return fail(texts::REGISTER_NO_REPLY);
  const proto::RelayMsg& msg = **reply;
  if (const auto* registered = std::get_if<proto::relay::DeviceRegistered>(&msg)) {
    return DeviceIdentity{registered->id, registered->secret};
  }
  if (std::holds_alternative<proto::relay::Outdated>(msg)) return fail(texts::RELAY_OUTDATED);
  if (std::holds_alternative<proto::relay::Revoked>(msg)) return fail(texts::REGISTER_CODE_REFUSED);
  // Busy, Ping and everything else are no answer to a registration.
  return fail(texts::REGISTER_NO_REPLY);
}

asio::awaitable<RegistrationResult> register_device(Config config, std::string code, RelayNet net,
                                                    SystemInfoSource describe) {
  const RelayTimings timings = net.timings;
  auto connecting = connect_relay_timeout(std::move(config), std::move(net));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  RelayStream stream = std::move(*connected);

  // Only after the pin: neither the code nor this PC's description goes to an unverified relay.
  proto::HostMsg hello = proto::host::Hello{proto::LINK_VERSION, proto::role::Register{std::move(code)}, describe()};
  const bool sent = co_await send_host_msg(stream, hello, timings.write);
  if (!sent) co_return fail(texts::RELAY_LOST);

  auto read = qx_link::read_relay_msg(stream);
  auto reply = co_await rt::with_timeout(timings.register_reply, std::move(read));
  // The connection goes with `stream`; nothing more is written, not even a Pong.
  co_return registration_result(reply);
}

}  // namespace qx_host
