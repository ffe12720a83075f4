// Pod manifests from files, and whole-file writers: directly, or inside the
// host's mount namespace for a node agent that runs in a container with the
// host's root mounted at "/rootfs".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::util::io {

// Reads and decodes a v1 pod manifest (JSON or YAML).
base::Result<api::v1::Pod> LoadPodFromFile(const std::string& path);

class Writer {
 public:
  virtual ~Writer() = default;
  // Creates or truncates the file (mode applies on creation, less the
  // process's umask) and writes all of `data`.
  virtual base::Status WriteFile(const std::string& filename, std::string_view data, unsigned mode) = 0;
};

class StdWriter final : public Writer {
 public:
  base::Status WriteFile(const std::string& filename, std::string_view data, unsigned mode) override;
};

// Writes through "nsenter" into the mount namespace of the host's first
// process, whose root file system is seen at `rootfs`. The file name is
// passed to the shell as an argument, never as script text.
class NsenterWriter final : public Writer {
 public:
  // Runs its programs through `exec` (it must outlive the writer), or a
  // command runner of its own when null.
  explicit NsenterWriter(exec::Interface* exec = nullptr, std::string rootfs = "/rootfs");
  base::Status WriteFile(const std::string& filename, std::string_view data, unsigned mode) override;

 private:
  std::unique_ptr<exec::Interface> own_;
  exec::Interface* exec_;
  std::string mount_flag_;  // "--mount=<rootfs>/proc/1/ns/mnt"
};

}  // namespace unicorv::pkg::util::io
