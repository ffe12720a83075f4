// Real mounts in tests: the test process moves into a mount namespace of its
// own (propagation private, so nothing leaks back) before main runs, and
// checks at the end that the original namespace's mount table is unchanged.
//
// Use: in one test file, `UNICORV_PRIVATE_MOUNT_NAMESPACE();` at namespace
// scope. A machine that refuses the new namespace ends the binary with the
// reason; the tests are never skipped silently.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::mount::testing {

// Unshares the mount namespace and makes every mount private. Call before
// any thread starts; dies with the reason when the kernel refuses.
bool EnterPrivateMountNamespace();

// OK when the namespace the process started in (read through the parent
// process, which stays there) has no mount point at or below `root` (the
// test's temporary root). Other processes on the machine may mount
// elsewhere meanwhile, so the whole table is not compared.
base::Status NoMountInOriginalNamespace(const std::string& root);

// Detaches every mount at or below `root` in this namespace, deepest first:
// the clean-up of a test that failed half-way.
void DetachAllUnder(const std::string& root);

}  // namespace unicorv::pkg::util::mount::testing

#define UNICORV_PRIVATE_MOUNT_NAMESPACE()                       \
  [[maybe_unused]] static const bool unicorv_private_mount_ns = \
      ::unicorv::pkg::util::mount::testing::EnterPrivateMountNamespace()
