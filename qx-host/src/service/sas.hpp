#pragma once

// The software Ctrl+Alt+Del policy that installation switches on and removal restores.

#include <filesystem>

#include "base/io_error.hpp"
#include "platform/registry.hpp"

namespace qx_host::service {

class SasPolicy {
 public:
  virtual ~SasPolicy() = default;
  // Records the policy's earlier state in `data_dir` (once) and switches it on.
  [[nodiscard]] virtual base::Result<void> enable_software_sas(const std::filesystem::path& data_dir) = 0;
  // Puts the recorded state back.
  [[nodiscard]] virtual base::Result<void> restore_software_sas(const std::filesystem::path& data_dir) = 0;
};

// The policy in a registry store: the machine's own unless told otherwise.
class RegistrySasPolicy final : public SasPolicy {
 public:
  explicit RegistrySasPolicy(platform::Registry& registry = platform::system_registry()) : registry_(registry) {}
  base::Result<void> enable_software_sas(const std::filesystem::path& data_dir) override;
  base::Result<void> restore_software_sas(const std::filesystem::path& data_dir) override;

 private:
  platform::Registry& registry_;
};

}  // namespace qx_host::service
