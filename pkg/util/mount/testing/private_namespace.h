// Real mounts in tests: the test process moves into a mount namespace of its
// own (propagation private, so nothing leaks back) before main runs, and
// checks at the end that the original namespace's mount table is unchanged.
// The namespace keeps no copy of the mounts other work on the machine makes
// and removes (a container's root, a network namespace's file): the kernel
// drops such a copy when its directory is removed elsewhere, which would
// change this namespace's mount table under a test reading it.
//
// Use: in one test file, `UNICORV_PRIVATE_MOUNT_NAMESPACE();` at namespace
// scope. A machine that refuses the new namespace ends the binary with the
// reason; the tests are never skipped silently.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::mount::testing {

// Unshares the mount namespace, makes every mount private and detaches the
// foreign mounts (below). Call before any thread starts; dies with the
// reason when the kernel refuses.
bool EnterPrivateMountNamespace();

// Detaches, in this (private) namespace, every mount but the root, the
// kernel's trees (/proc, /sys, /dev) and the mounts that hold the system's
// programs, the working and temporary directories and the running binary.
void DetachForeignMounts();

// OK when the namespace the process started in (read through the parent
// process, which stays there) has no mount point at or below `root` (the
// test's temporary root). Other processes on the machine may mount
// elsewhere meanwhile, so the whole table is not compared.
base::Status NoMountInOriginalNamespace(const std::string& root);

// Detaches every mount at or below `root` in this namespace, deepest first:
// the clean-up of a test that failed half-way.
void DetachAllUnder(const std::string& root);

// A stand-in for the host as a containerized agent sees it: a process that
// holds a mount namespace of its own, made from the caller's (propagation
// private), with a tmpfs mounted at `tmpfs_dir` there only; and `rootfs`
// laid out as the host's root seen from the agent's container:
// <rootfs>/proc/1 is the holder's /proc entry, <rootfs>/bin and
// <rootfs>/usr the caller's own. The holder ends with the object.
class HostNamespace {
 public:
  static base::Result<std::unique_ptr<HostNamespace>> Start(const std::string& tmpfs_dir, const std::string& rootfs);
  ~HostNamespace();
  pid_t pid() const { return pid_; }
  // `path` (absolute) as the holder's namespace resolves it.
  std::string Inside(const std::string& path) const;

 private:
  HostNamespace(pid_t pid, int hold) : pid_(pid), hold_(hold) {}
  pid_t pid_;
  int hold_;  // its end closes the holder's input, which ends it
};

}  // namespace unicorv::pkg::util::mount::testing

#define UNICORV_PRIVATE_MOUNT_NAMESPACE()                       \
  [[maybe_unused]] static const bool unicorv_private_mount_ns = \
      ::unicorv::pkg::util::mount::testing::EnterPrivateMountNamespace()
