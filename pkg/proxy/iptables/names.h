// The iptables proxier's vocabulary: fixed chain names, the hashed
// per-service and per-endpoint chain names and probability texts; the
// restore-text writer and the held host ports it shares with the agent's
// host-port manager come from the iptables utility.
//
// Thread safety: the free functions are stateless; Probabilities is used
// under the proxier's lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/util/iptables/local_port.h"
#include "pkg/util/iptables/rules_text.h"

namespace unicorv::pkg::proxy::iptables {

using util::iptables::Closeable;
using util::iptables::HashParts;
using util::iptables::ListenPortOpener;
using util::iptables::LocalPort;
using util::iptables::OpenLocalPort;
using util::iptables::PortOpener;
using util::iptables::PortsMap;
using util::iptables::RevertPorts;
using util::iptables::WriteLine;

inline constexpr const char* kServicesChain = "CORV-SERVICES";
inline constexpr const char* kNodePortsChain = "CORV-NODEPORTS";
inline constexpr const char* kPostroutingChain = "CORV-POSTROUTING";
inline constexpr const char* kMarkMasqChain = "CORV-MARK-MASQ";
inline constexpr const char* kMarkDropChain = "CORV-MARK-DROP";
// Filter chain entered only from INPUT: drops what reaches 127.0.0.0/8
// from another interface without having been translated there. Locally
// sent packets never pass INPUT with another interface than lo, so they
// never meet it (in OUTPUT they have no input interface at all).
inline constexpr const char* kLocalnetGuardChain = "CORV-LOCALNET-GUARD";
// Filter chain entered from FORWARD: accepts what the service rules
// translated and marked for masquerading, and the rest of those
// connections, on hosts whose FORWARD policy drops (the container engine's
// default).
inline constexpr const char* kForwardChain = "CORV-FORWARD";
// The node agent's filter chain, entered from INPUT and OUTPUT, holding its
// marked-packet drop rule; earlier versions of the proxy put the guard
// there, and RemoveLegacyLocalnetGuard takes it out.
inline constexpr const char* kAgentFirewallChain = "CORV-FIREWALL";

std::string ServicePortChainName(std::string_view service_port, std::string_view protocol);
std::string ServiceFirewallChainName(std::string_view service_port, std::string_view protocol);
std::string ServiceLBChainName(std::string_view service_port, std::string_view protocol);
std::string ServicePortEndpointChainName(std::string_view service_port, std::string_view protocol,
                                         std::string_view endpoint);

// "%0.5f" of 1/n.
std::string ComputeProbability(int n);

// The growing list of probability texts; entry 0 is "<bad value>".
class Probabilities {
 public:
  // Fills the list up to and including entry n (entry 0 first when empty).
  void Precompute(int n);
  // Entry n, precomputed first when the list is shorter.
  const std::string& Get(int n);
  size_t size() const { return texts_.size(); }

 private:
  std::vector<std::string> texts_;
};

// Whether the address is one of this host's (in the calling thread's
// network namespace).
base::Result<bool> IsLocalIP(std::string_view ip);

}  // namespace unicorv::pkg::proxy::iptables
