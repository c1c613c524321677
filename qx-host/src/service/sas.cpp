#include "service/sas.hpp"

#include "base/log.hpp"
#include "service/service_texts.hpp"

namespace qx_host::service {

base::Result<void> LoggedSasPolicy::enable_software_sas(const std::filesystem::path& data_dir) {
  base::log::info(texts::SERVICE_LOG_TARGET, "software Ctrl+Alt+Del policy: enable (state kept in {})",
                  data_dir.string());
  return {};
}

base::Result<void> LoggedSasPolicy::restore_software_sas(const std::filesystem::path& data_dir) {
  base::log::info(texts::SERVICE_LOG_TARGET, "software Ctrl+Alt+Del policy: restore (state kept in {})",
                  data_dir.string());
  return {};
}

}  // namespace qx_host::service
