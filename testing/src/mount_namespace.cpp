#include "testing/mount_namespace.hpp"

#include <unistd.h>

#include <filesystem>

namespace vtest {

namespace fs = std::filesystem;

bool in_own_mount_namespace() {
  std::error_code ec;
  const auto mine = fs::read_symlink("/proc/self/ns/mnt", ec);
  if (ec) return false;
  const auto parent = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt", ec);
  return !ec && mine != parent;
}

ProcessOutput run_self_in_mount_namespace(const std::string& filter, std::chrono::milliseconds limit) {
  const auto self = fs::read_symlink("/proc/self/exe");
  return run_process({"unshare", "--mount", "--propagation", "private", self.string(), "--gtest_filter=" + filter,
                      "--gtest_also_run_disabled_tests"},
                     {}, limit);
}

}  // namespace vtest
