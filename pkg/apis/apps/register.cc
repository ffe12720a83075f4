/*
 * Adds the apps group's internal kinds to a scheme through a builder whose one step is
 * AddKnownTypes.
 */
#include "pkg/apis/apps/register.h"

#include "pkg/apis/apps/types.h"

namespace unicorv::pkg::apis::apps {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  // The extensions records are listed under the apps version too, so one C++ type serves both
  // groups.
  scheme->AddKnownTypes<extensions::Deployment, extensions::DeploymentList, extensions::DeploymentRollback,
                        extensions::Scale, StatefulSet, StatefulSetList, ControllerRevision,
                        ControllerRevisionList>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Not deleted, so the reference stays valid through static destruction.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::apps
