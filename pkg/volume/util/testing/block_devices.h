// Block devices for node-side volume tests: loop devices over files in a
// temporary directory (optionally holding ext4), symbolic links to them, and
// a fake node tree (/dev, /dev/disk/by-id, /sys) under a temporary root whose
// entries point at them.
// Use inside a private mount namespace (UNICORV_PRIVATE_MOUNT_NAMESPACE):
// the loop devices themselves are the machine's, so each is detached when
// its owner goes away.
//
// Thread safety: none; one test thread owns each object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::volume::util::testing {

class LoopDevice {
 public:
  // A sparse `size_mb` MiB file in `dir` attached to a free loop device;
  // with `ext4` the file is formatted first. A machine that refuses loop
  // devices gives the reason as the error. Detached and the file removed
  // when this goes.
  static base::Result<std::unique_ptr<LoopDevice>> Create(const std::string& dir, int size_mb, bool ext4 = false);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return device_; }  // /dev/loopN
  std::string name() const;                               // loopN
  const std::string& backing_file() const { return file_; }

 private:
  LoopDevice(std::string file, std::string device) : file_(std::move(file)), device_(std::move(device)) {}
  std::string file_, device_;
};

// Makes `link` (and its parents) a symbolic link to `target`, replacing
// what stood there.
base::Status Symlink(const std::string& target, const std::string& link);

// Paths of a node tree under `root`: Path("/dev/xvdf") is root + that.
class FakeNodeTree {
 public:
  explicit FakeNodeTree(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  std::string Path(const std::string& node_path) const { return root_ + node_path; }
  // A symbolic link at `node_path` (parents made) pointing at `target`.
  base::Status Link(const std::string& node_path, const std::string& target) const;
  base::Status Remove(const std::string& node_path) const;
  // A file (parents made) such as a /sys attribute.
  base::Status WriteFile(const std::string& node_path, const std::string& content) const;

 private:
  std::string root_;
};

// Runs a program with its arguments (no shell): its combined output, or an
// error holding it.
base::Result<std::string> Run(const std::vector<std::string>& argv);

}  // namespace unicorv::pkg::volume::util::testing
