/*
 * Sets up the agent's iptables chains, passes on pod CIDR changes and removes bandwidth limits
 * that no running pod needs. SyncNetworkUtil connects marking chains in the nat table with the
 * rules that later drop or masquerade the marked packets. The other functions keep no state of
 * their own and work on the plug-in, shaper and callbacks they are given.
 */
#include "pkg/corvlet/netutil/network_util.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "pkg/corvlet/netutil/netutil.h"

namespace unicorv::pkg::corvlet::netutil {
namespace {

namespace ipt = ::unicorv::pkg::util::iptables;
using ipt::RulePosition;

// Keeps the status code of the failure and puts the table and chain in front of its message.
base::Status Chain(ipt::Interface& i, const char* table, const char* chain) {
  auto r = i.EnsureChain(table, chain);
  if (r.ok()) return base::OkStatus();
  return base::Status(r.status().code(),
                      fmt::format("Failed to ensure that {} chain {} exists: {}", table, chain, r.status().message()));
}

// The failure text is a prefix ending in a colon and a space, to which the underlying message is
// appended directly.
base::Status Rule(ipt::Interface& i, RulePosition pos, const char* table, const char* chain,
                  const std::vector<std::string>& args, const std::string& failure) {
  auto r = i.EnsureRule(pos, table, chain, args);
  if (r.ok()) return base::OkStatus();
  return base::Status(r.status().code(), failure + r.status().message());
}

}  // namespace

// Stops at the first error and leaves the steps already done in place. Each step only ensures that
// a chain or rule exists, so a later call can go through the whole sequence again.
base::Status SyncNetworkUtil(ipt::Interface& i, int masquerade_bit, int drop_bit) {
  // Comes before the marks are built and before any iptables call, so bad bits change nothing.
  UNICORV_RETURN_IF_ERROR(ValidateMarkBits(masquerade_bit, drop_bit));
  const std::string drop = GetIPTablesMark(drop_bit);
  const std::string masq = GetIPTablesMark(masquerade_bit);
  // A chain has to exist before a rule can be added to it or jump to it, so each is ensured ahead
  // of the rules that name it.
  UNICORV_RETURN_IF_ERROR(Chain(i, ipt::kTableNAT, kMarkDropChain));
  // The --set-xmark option clears the mask bits and then XORs in the value. As both are the same
  // single bit, that bit ends up set and the other bits of the packet's mark are kept.
  UNICORV_RETURN_IF_ERROR(Rule(i, RulePosition::kAppend, ipt::kTableNAT, kMarkDropChain,
                               {"-j", "MARK", "--set-xmark", drop},
                               fmt::format("Failed to ensure marking rule for {}: ", kMarkDropChain)));
  UNICORV_RETURN_IF_ERROR(Chain(i, ipt::kTableFilter, kFirewallChain));
  // The --mark option compares only the bits under the mask: with bit 15, a packet marked
  // 0x0000c000 matches 0x00008000/0x00008000 although bit 14 is set too.
  UNICORV_RETURN_IF_ERROR(Rule(i, RulePosition::kAppend, ipt::kTableFilter, kFirewallChain,
                               {"-m", "comment", "--comment", "corvane firewall for dropping marked packets", "-m",
                                "mark", "--mark", drop, "-j", "DROP"},
                               fmt::format("Failed to ensure rule to drop packet marked by {} in {} chain {}: ",
                                           kMarkDropChain, ipt::kTableFilter, kFirewallChain)));
  // The jump is prepended so that marked packets are dropped before an earlier rule in the
  // built-in chain can accept them.
  for (const char* chain : {ipt::kChainOutput, ipt::kChainInput}) {
    UNICORV_RETURN_IF_ERROR(Rule(i, RulePosition::kPrepend, ipt::kTableFilter, chain, {"-j", kFirewallChain},
                                 fmt::format("Failed to ensure that {} chain {} jumps to {}: ", ipt::kTableFilter,
                                             chain, kFirewallChain)));
  }
  UNICORV_RETURN_IF_ERROR(Chain(i, ipt::kTableNAT, kMarkMasqChain));
  UNICORV_RETURN_IF_ERROR(Chain(i, ipt::kTableNAT, kPostroutingChain));
  UNICORV_RETURN_IF_ERROR(Rule(i, RulePosition::kAppend, ipt::kTableNAT, kMarkMasqChain,
                               {"-j", "MARK", "--set-xmark", masq},
                               fmt::format("Failed to ensure marking rule for {}: ", kMarkMasqChain)));
  UNICORV_RETURN_IF_ERROR(Rule(i, RulePosition::kPrepend, ipt::kTableNAT, ipt::kChainPostrouting,
                               {"-m", "comment", "--comment", "corvane postrouting rules", "-j", kPostroutingChain},
                               fmt::format("Failed to ensure that {} chain {} jumps to {}: ", ipt::kTableNAT,
                                           ipt::kChainPostrouting, kPostroutingChain)));
  // Only packets carrying the masquerade bit have their source address rewritten; the others pass
  // this rule untouched.
  return Rule(i, RulePosition::kAppend, ipt::kTableNAT, kPostroutingChain,
              {"-m", "comment", "--comment", "corvane service traffic requiring SNAT", "-m", "mark", "--mark", masq,
               "-j", "MASQUERADE"},
              fmt::format("Failed to ensure SNAT rule for packets marked by {} in {} chain {}: ", kMarkMasqChain,
                          ipt::kTableNAT, kPostroutingChain));
}

// A null plug-in is skipped, but runtime_update must be callable once the CIDR differs.
void UpdatePodCIDR(std::string* current, const std::string& next, network::NetworkPlugin* plugin,
                   const std::function<base::Status(const std::string&)>& runtime_update) {
  if (*current == next) return;
  if (plugin) plugin->Event(network::kPodCIDRChangeEvent, {{network::kPodCIDRDetailKey, next}});
  // The plug-in has already been told at this point. On failure *current keeps its old value, so
  // the next call with the same CIDR does not return early but sends the event and tries the
  // runtime again.
  if (auto st = runtime_update(next); !st.ok()) {
    base::LogError("Failed to update pod CIDR: {}", st.message());
    return;
  }
  // Logged before the assignment, while *current still holds the old CIDR.
  base::LogInfo("Setting Pod CIDR: {} -> {}", *current, next);
  *current = next;
}

// False only when a plug-in is present and reports the shaping capability itself; no plug-in at
// all counts as enabled.
bool ShapingEnabled(const network::NetworkPlugin* plugin) {
  return !plugin || !plugin->Capabilities().contains(network::kShapingCapability);
}

// Collects the CIDRs to keep in full before the first reset, so an error while reading a pod's
// annotations or status returns with every limit still in place. A null shaper means there is
// nothing to clean.
base::Status CleanupBandwidthLimits(util::bandwidth::BandwidthShaper* shaper, const std::vector<api::v1::Pod>& pods,
                                    const PodStatusFn& status) {
  if (!shaper) return base::OkStatus();
  UNICORV_ASSIGN_OR_RETURN(auto cidrs, shaper->GetCIDRs());
  std::set<std::string> keep;
  for (const auto& pod : pods) {
    UNICORV_ASSIGN_OR_RETURN(auto bw, util::bandwidth::ExtractPodBandwidthResources(&pod.ObjectMeta.Annotations));
    // A limit in one direction is enough to go on; pods without any limit are passed over before
    // their status is asked for.
    if (!bw.ingress && !bw.egress) {
      UNICORV_V(8)("Not a bandwidth limited container...");
      continue;
    }
    UNICORV_ASSIGN_OR_RETURN(auto st, status(pod));
    // The /32 suffix names a single IPv4 address. The result is compared as text with what the
    // shaper lists, so both must be written the same way.
    if (st.Phase == "Running") keep.insert(fmt::format("{}/32", st.PodIP));
  }
  for (const auto& cidr : cidrs) {
    // If the shaper lists CIDRs for pods A and B and only A is still running with a limit, B's is
    // reset. A limited pod in any other phase loses its entry too.
    if (keep.contains(cidr)) continue;
    UNICORV_V(2)("Removing CIDR: {} ({})", cidr, fmt::join(keep, " "));
    // The first failed reset ends the cleanup; CIDRs already reset stay so, and the rest wait for
    // another call.
    UNICORV_RETURN_IF_ERROR(shaper->Reset(cidr));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::netutil
