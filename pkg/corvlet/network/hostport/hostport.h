// Host ports of pods: for each mapping with a host port, a socket held on
// that port (so no other process takes it) and nat rules that translate
// packets for a local address at the port to the pod's address and
// container port. The syncer rewrites every host-port chain from the list
// of active pods; the manager adds or removes one pod's chains and rules.
//
// The manager keeps the pods it added (until removed) and writes their
// chains and rules again after each host firewall reload its runner reports.
//
// A mapping with a HostIP binds its socket to that address and matches only
// packets for it; without one, every local address.
//
// Thread safety: the manager serialises its calls; the syncer's callers
// serialise theirs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/util/iptables/local_port.h"
#include "pkg/util/iptables/iptables.h"

namespace unicorv::pkg::corvlet::network::hostport {

inline constexpr char kHostportsChain[] = "CORV-HOSTPORTS";
inline constexpr char kHostportChainPrefix[] = "CORV-HP-";
inline constexpr char kMarkMasqChain[] = "CORV-MARK-MASQ";

struct PodPortMapping {
  std::string Namespace;
  std::string Name;
  std::vector<PortMapping> PortMappings;
  bool HostNetwork = false;
  std::string IP;
};

// Every port of every container, in order, with the pod's address.
PodPortMapping ConstructPodPortMapping(const api::v1::Pod& pod, const std::string& ip);

// "CORV-HP-" and 16 characters of base32(SHA-256(...)): the syncer's form
// over the mapping and the pod's full name, the manager's over an id and
// the mapping.
std::string HostportChainName(const PortMapping& pm, const std::string& pod_full_name);
std::string GetHostportChain(const std::string& id, const PortMapping& pm);

using util::iptables::PortOpener;

class HostportSyncer {
 public:
  virtual ~HostportSyncer() = default;
  virtual base::Status OpenPodHostportsAndSync(const PodPortMapping& pod, const std::string& nat_iface,
                                               std::vector<PodPortMapping> active) = 0;
  virtual base::Status SyncHostports(const std::string& nat_iface, const std::vector<PodPortMapping>& active) = 0;
};

class HostPortManager {
 public:
  virtual ~HostPortManager() = default;
  virtual base::Status Add(const std::string& id, const PodPortMapping* pod, const std::string& nat_iface) = 0;
  virtual base::Status Remove(const std::string& id, const PodPortMapping* pod) = 0;
};

// `ipt` must outlive the result; `opener` null: real sockets. The manager
// registers its reload function with `ipt`.
std::unique_ptr<HostportSyncer> NewHostportSyncer(util::iptables::Interface& ipt,
                                                  std::shared_ptr<PortOpener> opener = nullptr);
std::unique_ptr<HostPortManager> NewHostportManager(util::iptables::Interface& ipt,
                                                    std::shared_ptr<PortOpener> opener = nullptr);

}  // namespace unicorv::pkg::corvlet::network::hostport
