// Every host path of the node under one temporary directory, for tests: the
// same layout as the defaults with the directory in front, the directories
// made (empty) and the whole tree removed at the end. CNI plug-ins still run
// from Debian's directory, since the temporary one holds none. Test-only.
#pragma once

#include <string>

#include "base/status.h"
#include "pkg/util/hostpaths/hostpaths.h"

namespace unicorv::pkg::util::hostpaths::testing {

// Every path of `defaults` with `root` in front ("/var/log/pods" becomes
// root + "/var/log/pods"); the fallback CNI directory is kept as it is.
HostPaths UnderRoot(const std::string& root, const HostPaths& defaults = {});

class TempHostPaths {
 public:
  // A fresh directory under $TMPDIR (or /tmp) with every directory made;
  // each file's parent (the lock's, the socket's) exists, the files do not.
  static base::Result<TempHostPaths> Make();
  TempHostPaths(TempHostPaths&& other) noexcept;
  TempHostPaths& operator=(TempHostPaths&&) = delete;
  ~TempHostPaths();

  const std::string& root() const { return root_; }
  const HostPaths& paths() const { return paths_; }

 private:
  TempHostPaths(std::string root, HostPaths paths) : root_(std::move(root)), paths_(std::move(paths)) {}
  std::string root_;
  HostPaths paths_;
};

}  // namespace unicorv::pkg::util::hostpaths::testing
