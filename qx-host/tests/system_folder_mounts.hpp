#pragma once

// The system folders that installation fills and removal empties, for the tests that run the program over them:
// each a tmpfs in a private mount namespace, so nothing of the machine changes.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/mount_namespace.hpp"

namespace qx_host::test {

inline const std::vector<std::string> SYSTEM_FOLDERS{"/opt", "/var/lib", "/etc/systemd/system",
                                                     "/usr/share/applications"};

// This program again in a private mount namespace, running the one disabled test that `filter` names, which must
// pass; skipped where a system folder is missing. The calling test must return right after.
inline void expect_passes_over_system_folders(const std::string& filter, std::chrono::milliseconds limit) {
  for (const auto& folder : SYSTEM_FOLDERS) {
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << folder << " is missing";
  }
  vtest::expect_passes_in_mount_namespace(filter, 1, limit);
}

// Inside the namespace: a tmpfs over each system folder.
inline void mount_system_folders() {
  for (const auto& folder : SYSTEM_FOLDERS) ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755"), 0);
}

}  // namespace qx_host::test
