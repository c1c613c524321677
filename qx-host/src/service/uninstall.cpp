#include "base/random.hpp"
#include "platform/install_files.hpp"
#include "service/install.hpp"
#include "service/service_texts.hpp"

namespace qx_host::service {

namespace fs = std::filesystem;

TextResult<void> uninstall_service(InstallSystem& system) {
  const auto& paths = system.paths;
  (void)system.sas.restore_software_sas(paths.data_dir);  // nothing to restore is not a failure of removal
  auto opened = system.services.open_manager();
  if (!opened) return text_error(service_error_text(opened.error()));
  if (system.services.service_exists(texts::SERVICE_NAME)) {
    auto stopped = stop_old_service(system.services, system.timings, system.clock);
    if (!stopped) return stopped;
    auto deleted = system.services.delete_service(texts::SERVICE_NAME);
    if (!deleted) return text_error(service_error_text(deleted.error()));
  }
  std::error_code ignored;
  fs::remove(paths.uninstall_entry, ignored);
  platform::remove_owned_tree(paths.data_dir);
  const fs::path exe = paths.installed_exe();
  const fs::path retired = paths.program_dir / retired_name(base::random_array<8>());
  std::error_code renamed;
  fs::rename(exe, retired, renamed);
  platform::delete_on_reboot(renamed ? exe : retired);
  platform::delete_on_reboot(paths.program_dir);
  return {};
}

}  // namespace qx_host::service
