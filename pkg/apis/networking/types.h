// Network policies (internal form). Lists that the update rule must tell
// apart when absent and when empty are optional.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/leaves/leaves.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"
#include "machinery/util/intstr/intstr.h"

namespace unicorv::pkg::apis::networking {

namespace metav1 = machinery::apis::meta::v1;
using machinery::util::intstr::IntOrString;

inline constexpr char kGroupName[] = "networking.cvz.internal";
// The version AddKnownTypes registers these records under; it is the internal one, not v1.
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// An unset Protocol stays distinct from a set one, which lets defaulting on decode fill in only
// what the input left out. Port may hold a number or a string.
struct NetworkPolicyPort {
  std::optional<std::string> Protocol;
  std::optional<IntOrString> Port;
  bool operator==(const NetworkPolicyPort&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyPort);

// The selectors are optional so that a selector not given differs from one given without any
// terms.
struct NetworkPolicyPeer {
  std::optional<metav1::LabelSelector> PodSelector;
  std::optional<metav1::LabelSelector> NamespaceSelector;
  bool operator==(const NetworkPolicyPeer&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyPeer);

// The defaulted comparison keeps absent and empty apart: a rule whose Ports is nullopt is not
// equal to one whose Ports holds an empty vector.
struct NetworkPolicyIngressRule {
  std::optional<std::vector<NetworkPolicyPort>> Ports;
  std::optional<std::vector<NetworkPolicyPeer>> From;
  bool operator==(const NetworkPolicyIngressRule&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyIngressRule);

// Unlike the selectors of a peer, PodSelector is always present; leaving it out and giving an
// empty one look the same here.
struct NetworkPolicySpec {
  metav1::LabelSelector PodSelector;
  std::optional<std::vector<NetworkPolicyIngressRule>> Ingress;
  bool operator==(const NetworkPolicySpec&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicySpec);

struct NetworkPolicy {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  NetworkPolicySpec Spec;
  bool operator==(const NetworkPolicy&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicy);

struct NetworkPolicyList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<NetworkPolicy> Items;
  bool operator==(const NetworkPolicyList&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// Returns the same builder on each call, so a change made through the reference is seen by later
// AddToScheme calls.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::networking
