#pragma once

// The software Ctrl+Alt+Del policy that installation switches on and removal restores.

#include <filesystem>

#include "base/io_error.hpp"

namespace qx_host::service {

class SasPolicy {
 public:
  virtual ~SasPolicy() = default;
  // Records the policy's earlier state in `data_dir` (once) and switches it on.
  [[nodiscard]] virtual base::Result<void> enable_software_sas(const std::filesystem::path& data_dir) = 0;
  // Puts the recorded state back.
  [[nodiscard]] virtual base::Result<void> restore_software_sas(const std::filesystem::path& data_dir) = 0;
};

// Until the desktop controls keep the policy, the calls are logged and succeed.
class LoggedSasPolicy final : public SasPolicy {
 public:
  base::Result<void> enable_software_sas(const std::filesystem::path& data_dir) override;
  base::Result<void> restore_software_sas(const std::filesystem::path& data_dir) override;
};

}  // namespace qx_host::service
