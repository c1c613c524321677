#pragma once

// What the host tells the relay about this PC in every Hello, and the two small system services of
// service mode: a message box in the console session and the Wake-on-LAN packet.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console_message.hpp"
#include "platform/registry.hpp"
#include "platform/udp_broadcast.hpp"
#include "proto/link_msg.hpp"

namespace qx_host {

inline constexpr std::string_view CURRENT_VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::size_t REGISTRY_STRING_UNITS = 256;  // UTF-16 units of the read buffer
inline constexpr std::string_view OS_RELEASE_PATH = "/etc/os-release";

// Where system_info looks; every field can be replaced, the defaults are the system's own.
struct SystemSources {
  const platform::Registry* registry = nullptr;                     // HKLM values
  std::function<std::optional<std::string>(const char* name)> env;  // COMPUTERNAME, USERNAME
  std::function<std::optional<std::string>()> host_name;            // when COMPUTERNAME is unset
  std::function<std::optional<std::string>()> login_name;           // when USERNAME is unset
  std::filesystem::path os_release{OS_RELEASE_PATH};                // when the registry has no version key
  std::function<bool()> elevated;                                   // process_is_elevated
  std::function<std::optional<proto::MacAddress>()> mac;            // the route's interface
};

SystemSources system_sources();

// Never fails: whatever cannot be read is empty, false or none. Blocking.
proto::SystemInfo system_info();
proto::SystemInfo system_info(const SystemSources& sources);

// A REG_SZ under HKLM's CurrentVersion key that fits 256 UTF-16 units with its terminator.
std::optional<std::string> read_registry_string(const platform::Registry& registry, std::string_view name);
// `product` with "Windows 10" → "Windows 11" when `build` is a u32 decimal above 21999.
std::string os_name(std::string_view product, const std::optional<std::string>& build);
// PRETTY_NAME of an os-release text, unquoted.
std::optional<std::string> os_release_pretty_name(std::string_view text);

inline constexpr std::string_view WIN_LOG_TARGET = "qx_host::win";

// A message box in the console session, without waiting for it; failures are ignored. Blocking only
// while the box's program starts.
void send_console_message(std::string_view title, std::string_view text,
                          platform::ConsoleMessenger& messenger = platform::desktop_console_messenger());

inline constexpr std::size_t MAGIC_PACKET_SIZE = 102;
inline constexpr int WAKE_ON_LAN_SENDS = 3;
using MagicPacket = std::array<std::uint8_t, MAGIC_PACKET_SIZE>;

// Six 0xFF bytes, then the MAC sixteen times.
MagicPacket magic_packet(const proto::MacAddress& mac);
// Three magic packets to `to` (the limited broadcast, port 9, unless a test names another place). The
// first failure is logged and ends it; nobody else is told. Blocking.
void send_wake_on_lan(const proto::MacAddress& mac, const platform::UdpDestination& to = {});

}  // namespace qx_host
