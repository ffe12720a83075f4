// The node agent's own duties toward the host network, apart from wiring
// each pod: the marking chains and rules that the service proxy's rules
// jump to, a changed pod address range handed to the network plug-in and
// the runtime, whether the agent shapes bandwidth itself, and removing
// limits no running pod needs. The agent's loops call these.
//
// Thread safety: stateless; the callers own the serialisation of the state
// they pass in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/util/bandwidth/shaper.h"
#include "pkg/util/iptables/iptables.h"

namespace unicorv::pkg::corvlet::netutil {

inline constexpr char kMarkDropChain[] = "CORV-MARK-DROP";
inline constexpr char kMarkMasqChain[] = "CORV-MARK-MASQ";
inline constexpr char kFirewallChain[] = "CORV-FIREWALL";
inline constexpr char kPostroutingChain[] = "CORV-POSTROUTING";

// One pass over the chains and rules; the first failure ends it and is
// returned (for the caller's error log), the next pass starts over.
base::Status SyncNetworkUtil(pkg::util::iptables::Interface& ipt, int masquerade_bit, int drop_bit);

// Hands `next` to the plug-in (when there is one) and the runtime when it
// differs from `*current`; `*current` changes only once the runtime took it.
void UpdatePodCIDR(std::string* current, const std::string& next, network::NetworkPlugin* plugin,
                   const std::function<base::Status(const std::string&)>& runtime_update);

// False when the plug-in shapes bandwidth itself.
bool ShapingEnabled(const network::NetworkPlugin* plugin);

// Resets every shaped CIDR that is not a running pod's "<ip>/32" with a
// limit. `status` gives a pod's status (the status manager's, else the
// runtime's).
using PodStatusFn = std::function<base::Result<api::v1::PodStatus>(const api::v1::Pod&)>;
base::Status CleanupBandwidthLimits(pkg::util::bandwidth::BandwidthShaper* shaper, const std::vector<api::v1::Pod>& pods,
                                    const PodStatusFn& status);

}  // namespace unicorv::pkg::corvlet::netutil
