// The proxy's connection-tracking limits at start-up: the table size (and
// the module's hash size where it is too small) and two TCP timeouts, from
// the conntrack settings. The sysctl root, the hash-size file and the mount
// table are settings, so tests point them into a directory of their own.
//
// Thread safety: stateless apart from its settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::cmd::corv_proxy::app {

namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

// The one error value of a read-only /sys; recognised by identity.
inline constexpr base::ErrorKind kErrReadOnlySysFS{base::Code::kFailedPrecondition, "readOnlySysFS"};

struct ConntrackPaths {
  std::string hashsize = "/sys/module/nf_conntrack/parameters/hashsize";
  std::string mounts = "/proc/mounts";
};

class Conntracker {
 public:
  Conntracker(pkg::util::sysctl::Interface* sysctl, ConntrackPaths paths = {}) : sysctl_(sysctl), paths_(std::move(paths)) {}
  base::Status SetMax(int max);
  base::Status SetTCPEstablishedTimeout(int seconds);
  base::Status SetTCPCloseWaitTimeout(int seconds);

 private:
  base::Status SetIntSysCtl(const std::string& name, int value);
  base::Result<bool> IsSysFSWritable();
  pkg::util::sysctl::Interface* sysctl_;
  ConntrackPaths paths_;
};

// The table size to apply (0: none) for `cpus` processors.
base::Result<int> GetConntrackMax(const componentconfig::CorvProxyConntrackConfiguration& c, int cpus);

// Applies the settings as the proxy does at start; `warn` posts the
// read-only /sys event (reason, message).
base::Status ApplyConntrackSettings(const componentconfig::CorvProxyConntrackConfiguration& c, Conntracker& ct,
                                    int cpus, const std::function<void(const std::string&, const std::string&)>& warn);

}  // namespace unicorv::cmd::corv_proxy::app
