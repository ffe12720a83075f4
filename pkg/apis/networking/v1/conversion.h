// Conversions between the networking group's network policies (internal and
// v1 share one set of records) and the extensions group's internal ones,
// which extensions v1beta1 serves. The two record sets hold the same
// members; the networking lists may be absent, the extensions ones may not.
//
// Outputs own every value they hold (selectors and ports are copied), and an
// empty extensions list becomes an absent networking list, so both forms
// write the same JSON. The type metadata of the output is left alone.
//
// Thread safety: pure functions over their arguments. None fails.
#pragma once

#include "base/status.h"
#include "machinery/conversion/converter.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/networking/types.h"

namespace unicorv::pkg::apis::networking::v1 {

using machinery::conversion::Scope;

base::Status Convert_v1_NetworkPolicy_To_extensions_NetworkPolicy(const NetworkPolicy& in,
                                                                  extensions::NetworkPolicy* out, Scope* s);
base::Status Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(const extensions::NetworkPolicy& in,
                                                                  NetworkPolicy* out, Scope* s);
base::Status Convert_v1_NetworkPolicyIngressRule_To_extensions_NetworkPolicyIngressRule(
    const NetworkPolicyIngressRule& in, extensions::NetworkPolicyIngressRule* out, Scope* s);
base::Status Convert_extensions_NetworkPolicyIngressRule_To_v1_NetworkPolicyIngressRule(
    const extensions::NetworkPolicyIngressRule& in, NetworkPolicyIngressRule* out, Scope* s);
base::Status Convert_v1_NetworkPolicyList_To_extensions_NetworkPolicyList(const NetworkPolicyList& in,
                                                                          extensions::NetworkPolicyList* out,
                                                                          Scope* s);
base::Status Convert_extensions_NetworkPolicyList_To_v1_NetworkPolicyList(const extensions::NetworkPolicyList& in,
                                                                          NetworkPolicyList* out, Scope* s);
base::Status Convert_v1_NetworkPolicyPeer_To_extensions_NetworkPolicyPeer(const NetworkPolicyPeer& in,
                                                                          extensions::NetworkPolicyPeer* out,
                                                                          Scope* s);
base::Status Convert_extensions_NetworkPolicyPeer_To_v1_NetworkPolicyPeer(const extensions::NetworkPolicyPeer& in,
                                                                          NetworkPolicyPeer* out, Scope* s);
base::Status Convert_v1_NetworkPolicyPort_To_extensions_NetworkPolicyPort(const NetworkPolicyPort& in,
                                                                          extensions::NetworkPolicyPort* out,
                                                                          Scope* s);
base::Status Convert_extensions_NetworkPolicyPort_To_v1_NetworkPolicyPort(const extensions::NetworkPolicyPort& in,
                                                                          NetworkPolicyPort* out, Scope* s);
base::Status Convert_v1_NetworkPolicySpec_To_extensions_NetworkPolicySpec(const NetworkPolicySpec& in,
                                                                          extensions::NetworkPolicySpec* out,
                                                                          Scope* s);
base::Status Convert_extensions_NetworkPolicySpec_To_v1_NetworkPolicySpec(const extensions::NetworkPolicySpec& in,
                                                                          NetworkPolicySpec* out, Scope* s);

// Registers the twelve functions above, both directions per pair.
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::networking::v1
