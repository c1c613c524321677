#include "testing/mount_namespace.hpp"

#include <gtest/gtest.h>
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

void expect_passes_in_mount_namespace(const std::string& filter, int passed, std::chrono::milliseconds limit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const auto r = run_self_in_mount_namespace(filter, limit);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto summary = "[  PASSED  ] " + std::to_string(passed) + (passed == 1 ? " test." : " tests.");
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
}

}  // namespace vtest
