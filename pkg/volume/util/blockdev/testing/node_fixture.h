// Test fixtures for the block-device plug-ins: loop devices on files (the
// test must run in a private mount namespace), argv-recording stand-ins for
// host tools written as shell scripts, and a command runner that runs those
// stand-ins in place of the host's programs of the same name.
//
// Thread safety: a fixture belongs to one test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::volume::util::blockdev::testing {

namespace exec = ::unicorv::pkg::util::exec;

// A loop device over a sparse file of `mib` MiB in `dir`; detached and the
// file removed when this goes.
class LoopDevice {
 public:
  static base::Result<std::unique_ptr<LoopDevice>> Create(const std::string& dir, int mib);
  ~LoopDevice();
  const std::string& path() const { return device_; }  // "/dev/loopN"
  std::string name() const;                             // "loopN"

 private:
  LoopDevice(std::string file, std::string device) : file_(std::move(file)), device_(std::move(device)) {}
  std::string file_, device_;
};

// Makes `link` (and its parents) a symbolic link to `target`.
base::Status Symlink(const std::string& target, const std::string& link);

// Host-tool stand-ins in a directory of their own. Each records every call
// as one line "<arg> <arg> ..." in "<dir>/<name>.calls" and then runs the
// given shell body, which sees the arguments as "$@".
class FakeTools {
 public:
  explicit FakeTools(std::string dir);
  base::Status Add(const std::string& name, const std::string& body);
  std::vector<std::string> Calls(const std::string& name) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Runs the stand-ins of `tools` for their names and the host's programs for
// every other name.
std::shared_ptr<exec::Interface> NewToolRunner(const FakeTools& tools);

}  // namespace unicorv::pkg::volume::util::blockdev::testing
