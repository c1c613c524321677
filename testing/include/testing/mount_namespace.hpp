#pragma once

// Tests that put tmpfs over system folders run again as a child of themselves in a private mount namespace, so
// that nothing they mount reaches the machine.

#include <chrono>
#include <string>

#include "testing/child.hpp"

namespace vtest {

// Whether this process has a mount namespace other than its parent's: it was started by
// run_self_in_mount_namespace and may mount over system folders.
bool in_own_mount_namespace();

// This test program again under `unshare --mount` with private propagation, running the (disabled) tests that
// `filter` names. Needs root.
ProcessOutput run_self_in_mount_namespace(const std::string& filter,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs the tests that `filter` names as run_self_in_mount_namespace does and expects the program to pass, with
// `passed` tests passed. Without root it skips the calling test, which must return right after.
void expect_passes_in_mount_namespace(const std::string& filter, int passed,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vtest
