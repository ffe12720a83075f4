/*
 * Binds the network policy records to their JSON names and registers the policy and its list under
 * the group's internal version. AddToScheme runs the shared builder, whose one step is
 * AddKnownTypes.
 */
#include "pkg/apis/networking/types.h"

namespace unicorv::pkg::apis::networking {

namespace runtime = machinery::runtime;

// Members without omitempty, such as the spec's podSelector and the list's items, are written even
// when empty.
UNICORV_RECORD(NetworkPolicyPort,
    UNICORV_FIELD(Protocol, "protocol,omitempty"),
    UNICORV_FIELD(Port, "port,omitempty"))
UNICORV_RECORD(NetworkPolicyPeer,
    UNICORV_FIELD(PodSelector, "podSelector,omitempty"),
    UNICORV_FIELD(NamespaceSelector, "namespaceSelector,omitempty"))
UNICORV_RECORD(NetworkPolicyIngressRule,
    UNICORV_FIELD(Ports, "ports,omitempty"),
    UNICORV_FIELD(From, "from,omitempty"))
UNICORV_RECORD(NetworkPolicySpec,
    UNICORV_FIELD(PodSelector, "podSelector"),
    UNICORV_FIELD(Ingress, "ingress,omitempty"))
UNICORV_RECORD(NetworkPolicy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec,omitempty"))
UNICORV_RECORD(NetworkPolicyList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // Only top-level kinds are registered; ports, peers, rules and specs are reached as members of
  // these.
  scheme->AddKnownTypes<NetworkPolicy, NetworkPolicyList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::networking
