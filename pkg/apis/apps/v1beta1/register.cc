/*
 * Assembles the v1beta1 side of the apps group: a builder that registers the kinds, then their
 * defaults, then their conversions.
 */
#include "pkg/apis/apps/v1beta1/register.h"

#include "machinery/apis/meta/v1/register.h"
#include "pkg/apis/apps/v1beta1/conversion.h"
#include "pkg/apis/apps/v1beta1/defaults.h"
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  // ControllerRevision and its list are the same C++ types as the internal ones, so each is
  // registered under both versions.
  scheme->AddKnownTypes<Deployment, DeploymentList, DeploymentRollback, Scale, StatefulSet, StatefulSetList,
                        ControllerRevision, ControllerRevisionList>(SchemeGroupVersion());
  // Adds the shared meta v1 types under this version, next to the group's own kinds.
  metav1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::apps::v1beta1
