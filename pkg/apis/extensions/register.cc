/*
 * Registers the group's internal kinds with a scheme. AddToScheme is the entry that the installer
 * passes on; it runs the shared builder, whose list starts with AddKnownTypes.
 */
#include "pkg/apis/extensions/register.h"

#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions {

// Lists only objects that travel on their own; parts such as DeploymentSpec come along inside
// them. A new top-level kind has to be added here to be decoded.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Deployment, DeploymentList, DeploymentRollback, ReplicationControllerDummy, Scale,
                        ThirdPartyResource, ThirdPartyResourceList, DaemonSetList, DaemonSet,
                        ThirdPartyResourceData, ThirdPartyResourceDataList, Ingress, IngressList, ReplicaSet,
                        ReplicaSetList, PodSecurityPolicy, PodSecurityPolicyList, NetworkPolicy,
                        NetworkPolicyList>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Created on first use and never deleted, so it stays usable during static initialisation and at
  // exit.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::extensions
