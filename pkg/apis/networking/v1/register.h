// Registration of the networking v1 kinds (the internal records serve v1),
// their defaults and the conversions to the extensions network policies.
#pragma once

#include "machinery/runtime/scheme.h"
#include "pkg/apis/networking/types.h"

namespace unicorv::pkg::apis::networking::v1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1");
}

// Every port of every ingress rule without a protocol gets "TCP".
void SetObjectDefaults_NetworkPolicy(NetworkPolicy* obj);
void SetObjectDefaults_NetworkPolicyList(NetworkPolicyList* obj);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, addDefaultingFuncs, AddConversionFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::networking::v1
