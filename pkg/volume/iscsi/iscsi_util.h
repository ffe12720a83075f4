// The iSCSI disk manager: sessions through iscsiadm, the device search,
// the global mount and its attachment record, and the logout at the last
// detach. Internal to the plug-in; exposed for its tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::iscsi {

struct ISCSIDisk {
  std::string volName, podUID;
  std::vector<std::string> Portals;  // first: the target portal
  std::string Iqn, lun, Iface;
  bool chap_discovery = false, chap_session = false;
  std::map<std::string, std::string> secret;
};

// What attach and detach need of the plug-in and the host.
struct NodeContext {
  pkg::util::exec::Interface* exe = nullptr;
  mount::Interface* mounter = nullptr;
  std::string plugin_dir;  // the host's directory for the plug-in
  std::string root;        // of /dev and /sys
  std::chrono::milliseconds device_poll{1000};
};

// A portal without ":" gets the default port.
std::string PortalMounter(const std::string& portal);
// <plugin dir>/iface-<iface>/<portal>-<iqn>-lun-<lun>, cleaned.
std::string MakePDNameInternal(const std::string& plugin_dir, const ISCSIDisk& disk);
// The disk's global mount directory on this node.
std::string MakeGlobalPDName(const NodeContext& ctx, const ISCSIDisk& disk);
// "" when the output names no transport; "<empty>" reads as "tcp".
std::string ExtractTransportname(const std::string& iface_output);
struct DeviceAndPrefix {
  std::string device, prefix;
};
base::Result<DeviceAndPrefix> ExtractDeviceAndPrefix(const std::string& mount_path);
struct PortalAndIqn {
  std::string portal, iqn;
};
base::Result<PortalAndIqn> ExtractPortalAndIqn(const std::string& device);
std::optional<std::string> ExtractIface(const std::string& mount_path);
std::vector<std::string> RemoveDuplicate(std::vector<std::string> list);
// The record "iscsi.json" in `dir`.
base::Status PersistISCSI(const ISCSIDisk& disk, const std::string& dir);
base::Status LoadISCSI(ISCSIDisk* disk, const std::string& dir);

// Logs in, waits for the device and mounts it (formatted when blank) on
// the global mount directory, writable (a pod's bind mount is read-only).
base::Status AttachDisk(const NodeContext& ctx, const ISCSIDisk& disk, const std::string& fs_type);
// Unmounts `mount_path`; logs out when no unit of the target is left.
base::Status DetachDisk(const NodeContext& ctx, const std::string& mount_path);

}  // namespace unicorv::pkg::volume::iscsi
