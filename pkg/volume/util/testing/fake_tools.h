// Argv-recording stand-ins for host tools, written as shell scripts, and a
// command runner that runs those stand-ins in place of the host's programs
// of the same name.
//
// Thread safety: a set of stand-ins belongs to one test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::volume::util::testing {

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
std::shared_ptr<pkg::util::exec::Interface> NewToolRunner(const FakeTools& tools);

}  // namespace unicorv::pkg::volume::util::testing
