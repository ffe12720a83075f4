// Hairpin mode: the kernel's per-bridge-port switch that lets a frame leave
// through the port it came in on, turned on for the host-side peer of a
// container's veth interface (the mode in effect is netutil's choice).
//
// Thread safety: stateless; calls for different containers may overlap.
#pragma once

#include <string>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::network::hairpin {

// The device tree the switch is written under (a setting for tests).
inline constexpr char kSysVirtualNet[] = "/sys/devices/virtual/net";

// Turns hairpin on for the peer of `iface` inside the namespace at
// `netns_path` (absolute), when that peer is a bridge port.
base::Status SetUpContainerPath(const std::string& netns_path, const std::string& iface);

// The same with the programs run through `exec` and the tree at `sys_net`,
// which must show this network namespace's devices: a peer whose index
// there is not its own is refused, nothing written.
base::Status SetUpContainerPathWith(util::exec::Interface& exec, const std::string& sys_net,
                                    const std::string& netns_path, const std::string& iface);

// The host interface name of a container interface's veth peer.
base::Result<std::string> FindPairInterfaceOfContainerInterface(util::exec::Interface& exec,
                                                                const std::string& netns_path,
                                                                const std::string& iface);

// Writes "1" to <sys_net>/<host_iface>/brport/hairpin_mode; an interface
// without "brport" is no bridge port and is left alone.
base::Status SetUpInterface(const std::string& sys_net, const std::string& host_iface);

}  // namespace unicorv::pkg::corvlet::network::hairpin
