// Integer kernel tunables under a /proc/sys root that is a setting, so that
// tests read and write a directory of their own. The tunables under
// <root>/net belong to the network namespace of the thread that opens them.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::util::sysctl {

class Interface {
 public:
  virtual ~Interface() = default;
  // The trimmed decimal content of the tunable, or the read or parse error.
  virtual base::Result<int64_t> GetSysctl(std::string_view name) = 0;
  // Writes the decimal text, without a line feed.
  virtual base::Status SetSysctl(std::string_view name, int64_t value) = 0;
};

// `root` is where the tunables are ("/proc/sys" on a node).
std::unique_ptr<Interface> New(std::string root = "/proc/sys");

// "net/ipv4/conf/all/route_localnet" under `root`; a leading "/" in the name
// reaches the same file.
std::string Path(std::string_view root, std::string_view name);

}  // namespace unicorv::pkg::util::sysctl
