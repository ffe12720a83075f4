/*
 * Fills in the protocol of ingress ports and registers the networking v1 kinds, their defaults and
 * their conversions with a scheme. AddToScheme runs the steps of one builder, made on first use
 * and kept for the life of the process. The list default calls the single-policy default on each
 * item.
 */
#include "pkg/apis/networking/v1/register.h"

#include "machinery/apis/meta/v1/register.h"
#include "pkg/apis/networking/v1/conversion.h"

namespace unicorv::pkg::apis::networking::v1 {

namespace runtime = machinery::runtime;

void SetObjectDefaults_NetworkPolicy(NetworkPolicy* obj) {
  if (!obj->Spec.Ingress) return;
  for (auto& rule : *obj->Spec.Ingress) {
    // An absent port list stays absent: defaulting adds neither lists nor ports.
    if (!rule.Ports) continue;
    for (auto& port : *rule.Ports) {
      // Just an unset protocol is filled; one that is present, even as an empty string, is kept.
      if (!port.Protocol) port.Protocol = "TCP";
    }
  }
}

void SetObjectDefaults_NetworkPolicyList(NetworkPolicyList* obj) {
  for (auto& item : obj->Items) SetObjectDefaults_NetworkPolicy(&item);
}

base::Status RegisterDefaults(runtime::Scheme* scheme) {
  scheme->AddTypeDefaultingFunc<NetworkPolicy>(SetObjectDefaults_NetworkPolicy);
  scheme->AddTypeDefaultingFunc<NetworkPolicyList>(SetObjectDefaults_NetworkPolicyList);
  return base::OkStatus();
}

base::Status addDefaultingFuncs(runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<NetworkPolicy, NetworkPolicyList>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::networking::v1
