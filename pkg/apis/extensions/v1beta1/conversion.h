// Conversions between the extensions v1beta1 records and the internal ones
// where the forms differ, and the version's field-label conversions.
//
// Records that differ only in optional members, or that hold core pod
// templates, convert field by field through the scheme (which uses the core
// pod template conversions). Outputs never share storage with inputs.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/extensions/v1beta1/types.h"
#include "pkg/apis/networking/v1/conversion.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

base::Status Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(const extensions::ScaleStatus& in,
                                                                   ScaleStatus* out);
base::Status Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(const ScaleStatus& in,
                                                                   extensions::ScaleStatus* out);
// An absent value takes the version's default (1), so a partly written
// rolling update converts instead of failing.
base::Status Convert_v1beta1_RollingUpdateDeployment_To_extensions_RollingUpdateDeployment(
    const RollingUpdateDeployment& in, extensions::RollingUpdateDeployment* out);
base::Status Convert_v1beta1_RollingUpdateDaemonSet_To_extensions_RollingUpdateDaemonSet(
    const RollingUpdateDaemonSet& in, extensions::RollingUpdateDaemonSet* out);

// Network policies of this version are the extensions internal records and
// convert to and from the networking group's records with the networking
// v1 conversions (the same pairs of records).
namespace npconv = ::unicorv::pkg::apis::networking::v1;
inline constexpr auto& Convert_v1beta1_NetworkPolicy_To_networking_NetworkPolicy =
    npconv::Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy;
inline constexpr auto& Convert_networking_NetworkPolicy_To_v1beta1_NetworkPolicy =
    npconv::Convert_v1_NetworkPolicy_To_extensions_NetworkPolicy;
inline constexpr auto& Convert_v1beta1_NetworkPolicyIngressRule_To_networking_NetworkPolicyIngressRule =
    npconv::Convert_extensions_NetworkPolicyIngressRule_To_v1_NetworkPolicyIngressRule;
inline constexpr auto& Convert_networking_NetworkPolicyIngressRule_To_v1beta1_NetworkPolicyIngressRule =
    npconv::Convert_v1_NetworkPolicyIngressRule_To_extensions_NetworkPolicyIngressRule;
inline constexpr auto& Convert_v1beta1_NetworkPolicyList_To_networking_NetworkPolicyList =
    npconv::Convert_extensions_NetworkPolicyList_To_v1_NetworkPolicyList;
inline constexpr auto& Convert_networking_NetworkPolicyList_To_v1beta1_NetworkPolicyList =
    npconv::Convert_v1_NetworkPolicyList_To_extensions_NetworkPolicyList;
inline constexpr auto& Convert_v1beta1_NetworkPolicyPeer_To_networking_NetworkPolicyPeer =
    npconv::Convert_extensions_NetworkPolicyPeer_To_v1_NetworkPolicyPeer;
inline constexpr auto& Convert_networking_NetworkPolicyPeer_To_v1beta1_NetworkPolicyPeer =
    npconv::Convert_v1_NetworkPolicyPeer_To_extensions_NetworkPolicyPeer;
inline constexpr auto& Convert_v1beta1_NetworkPolicyPort_To_networking_NetworkPolicyPort =
    npconv::Convert_extensions_NetworkPolicyPort_To_v1_NetworkPolicyPort;
inline constexpr auto& Convert_networking_NetworkPolicyPort_To_v1beta1_NetworkPolicyPort =
    npconv::Convert_v1_NetworkPolicyPort_To_extensions_NetworkPolicyPort;
inline constexpr auto& Convert_v1beta1_NetworkPolicySpec_To_networking_NetworkPolicySpec =
    npconv::Convert_extensions_NetworkPolicySpec_To_v1_NetworkPolicySpec;
inline constexpr auto& Convert_networking_NetworkPolicySpec_To_v1beta1_NetworkPolicySpec =
    npconv::Convert_v1_NetworkPolicySpec_To_extensions_NetworkPolicySpec;

// "DaemonSet", "Deployment" and "Ingress" accept metadata.name and
// metadata.namespace.
base::Result<std::pair<std::string, std::string>> FieldLabel(std::string_view kind, std::string_view label,
                                                             std::string_view value);

base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::extensions::v1beta1
