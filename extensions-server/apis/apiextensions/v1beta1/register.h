// The v1beta1 form of definitions (the wire and stored form) and its
// defaults: scope "Namespaced", singular from the kind, list kind "<Kind>List".
#pragma once

#include "extensions-server/apis/apiextensions/types.h"

namespace unicorv::extensions_server::apis::apiextensions::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1beta1");
}

void SetDefaults_CustomResourceDefinitionSpec(CustomResourceDefinitionSpec* spec);
void SetDefaults_CustomResourceDefinition(CustomResourceDefinition* obj);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::extensions_server::apis::apiextensions::v1beta1
