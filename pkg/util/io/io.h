// Pod manifests from files, and whole-file writers: directly, or inside the
// host's mount namespace for a node agent that runs in a container with the
// host's root mounted at "/rootfs".
#pragma once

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

// Writes through "nsenter" into the host's mount namespace. The file name is
// passed to the shell as an argument, never as script text.
class NsenterWriter final : public Writer {
 public:
  explicit NsenterWriter(exec::Interface* exec) : exec_(exec) {}
  base::Status WriteFile(const std::string& filename, std::string_view data, unsigned mode) override;

 private:
  exec::Interface* exec_;
};

}  // namespace unicorv::pkg::util::io
