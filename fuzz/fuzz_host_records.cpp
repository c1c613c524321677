// The host's text records: vantreska.toml, device.toml, and agent.log lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/log_file.hpp"
#include "base/utf8.hpp"
#include "qx_host/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qx_host::parse_config(text);

  // A record that reads back is written again as the same record.
  if (auto record = qx_host::parse_device_file(text, "device.toml")) {
    auto rendered = qx_host::render_device_file(record->config, record->id, record->secret);
    if (!rendered) std::abort();
    auto again = qx_host::parse_device_file(*rendered, "device.toml");
    if (!again || *again != *record) std::abort();
  }

  // Any id, however hostile, survives the device record.
  if (base::is_valid_utf8(text)) {
    const qx_host::DeviceSecret secret{};
    auto rendered = qx_host::render_device_file(qx_host::Config{"s", "f"}, text, secret);
    if (!rendered) std::abort();
    auto back = qx_host::parse_device_file(*rendered, "device.toml");
    if (!back || back->id != text) std::abort();
  }

  // A log line is one valid UTF-8 line, whatever the message holds.
  const auto line = agent::format_log_line(agent::LocalTime{}, base::log::Level::Info, text);
  if (!base::is_valid_utf8(line) || line.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}
