// The policy's save and restore over the registry store, and the gate before the chord is sent.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/sas.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "sas/sas_prev.hpp"
#include "sas/sas_send.hpp"

namespace agent {

namespace {

using platform::Hive;
using sas::SasPrev;
namespace fs = std::filesystem;

base::IoError registry_error(platform::Win32Status status) {
  const auto kind = status == platform::ERROR_FILE_NOT_FOUND  ? base::IoKind::NotFound
                    : status == platform::ERROR_ACCESS_DENIED ? base::IoKind::PermissionDenied
                                                              : base::IoKind::Other;
  return base::IoError{kind, platform::win32_error_text(status)};
}

// The key when it exists (true), absent (false), or the store's error.
base::Result<bool> open_policy_key(platform::Registry& registry) {
  const auto status = registry.open_key(Hive::LocalMachine, SAS_POLICY_KEY);
  if (status == platform::ERROR_SUCCESS) return true;
  if (status == platform::ERROR_FILE_NOT_FOUND) return false;
  return std::unexpected(registry_error(status));
}

base::Result<void> set_software_sas_value(platform::Registry& registry, std::uint32_t value) {
  const auto status = registry.set_dword(Hive::LocalMachine, SAS_POLICY_KEY, SAS_POLICY_VALUE, value);
  if (status != platform::ERROR_SUCCESS) return std::unexpected(registry_error(status));
  return {};
}

base::Result<SasPrev> current_state(platform::Registry& registry) {
  auto key = open_policy_key(registry);
  if (!key) return std::unexpected(key.error());
  if (!*key) return SasPrev{false, 0};
  auto value = registry.get_dword(Hive::LocalMachine, SAS_POLICY_KEY, SAS_POLICY_VALUE);
  if (value) return SasPrev{true, *value};
  switch (value.error()) {
    case platform::ERROR_FILE_NOT_FOUND: return SasPrev{false, 0};
    case platform::ERROR_UNSUPPORTED_TYPE:
    case platform::ERROR_BADDB:  // a REG_DWORD whose data is no 32-bit number
      return base::io_fail(base::IoKind::InvalidData, std::string(SAS_NOT_DWORD));
    default: return std::unexpected(registry_error(value.error()));
  }
}

}  // namespace

base::Result<void> enable_software_sas(const fs::path& data_dir, platform::Registry& registry) {
  const fs::path file = data_dir / SAS_PREV_FILE;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    auto prev = current_state(registry);
    if (!prev) return std::unexpected(prev.error());
    auto saved = platform::write_file_atomic(file, sas::encode_sas_prev(*prev), 0600);
    if (!saved) return saved;
  }
  return set_software_sas_value(registry, 1);
}

base::Result<void> restore_software_sas(const fs::path& data_dir, platform::Registry& registry) {
  const fs::path file = data_dir / SAS_PREV_FILE;
  auto bytes = platform::read_whole_file(file, platform::ReadOptions{.follow_links = false, .limit = 4096});
  if (!bytes) {
    if (base::io_kind_for_errno(bytes.error()) == base::IoKind::NotFound) return {};
    return std::unexpected(base::IoError::from_errno(bytes.error()));
  }
  auto prev = sas::decode_sas_prev(*bytes);
  if (!prev) return base::io_fail(base::IoKind::InvalidData, prev.error());
  if (prev->existed) {
    auto set = set_software_sas_value(registry, prev->value);
    if (!set) return set;
  } else {
    auto key = open_policy_key(registry);
    if (!key) return std::unexpected(key.error());
    if (*key) {
      const auto status = registry.delete_value(Hive::LocalMachine, SAS_POLICY_KEY, SAS_POLICY_VALUE);
      if (status != platform::ERROR_SUCCESS && status != platform::ERROR_FILE_NOT_FOUND) {
        return std::unexpected(registry_error(status));
      }
    }
  }
  (void)::unlink(file.c_str());  // a file left behind only restores the same state again
  return {};
}

base::Result<void> send_sas_through(const SasGate& gate) {
  if (!gate.is_service) return base::io_fail(base::IoKind::PermissionDenied, std::string(SAS_NOT_SERVICE));
  const auto policy = gate.registry
                          ? gate.registry->get_dword(Hive::LocalMachine, SAS_POLICY_KEY, SAS_POLICY_VALUE)
                          : platform::RegResult<std::uint32_t>(std::unexpected(platform::ERROR_FILE_NOT_FOUND));
  // 1 allows services, 3 services and accessibility programs.
  if (!policy || (*policy != 1 && *policy != 3)) {
    return base::io_fail(base::IoKind::PermissionDenied, std::string(SAS_POLICY_OFF));
  }
  const auto session = gate.console ? gate.console() : std::nullopt;
  if (!session) return base::io_fail(base::IoKind::NotFound, std::string(SAS_NO_CONSOLE));
  return sas::send_chord(*session);
}

base::Result<void> send_sas() {
  const auto locator = platform::console_locator(platform::default_console_display());
  return send_sas_through(
      SasGate{::geteuid() == 0, &platform::system_registry(), [locator] { return locator->active_session(); }});
}

}  // namespace agent
