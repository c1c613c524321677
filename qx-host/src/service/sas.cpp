#include "service/sas.hpp"

#include "agent/sas.hpp"

namespace qx_host::service {

base::Result<void> RegistrySasPolicy::enable_software_sas(const std::filesystem::path& data_dir) {
  return agent::enable_software_sas(data_dir, registry_);
}

base::Result<void> RegistrySasPolicy::restore_software_sas(const std::filesystem::path& data_dir) {
  return agent::restore_software_sas(data_dir, registry_);
}

}  // namespace qx_host::service
