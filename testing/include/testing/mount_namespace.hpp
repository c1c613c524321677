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

}  // namespace vtest
