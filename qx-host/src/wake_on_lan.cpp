#include <fmt/format.h>

#include "base/log.hpp"
#include "system_info.hpp"
#include "texts.hpp"

namespace qx_host {

MagicPacket magic_packet(const proto::MacAddress& mac) {
  MagicPacket packet{};
  std::fill(packet.begin(), packet.begin() + 6, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * mac.size());
  return packet;
}

void send_wake_on_lan(const proto::MacAddress& mac, const platform::UdpDestination& to) {
  const auto packet = magic_packet(mac);
  auto sent = platform::send_datagrams(packet, to, WAKE_ON_LAN_SENDS);
  if (!sent) base::log::warn(WIN_LOG_TARGET, texts::WAKE_ON_LAN_FAILED, sent.error().text);
}

}  // namespace qx_host
