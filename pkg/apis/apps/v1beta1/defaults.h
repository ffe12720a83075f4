// Defaulting of the apps v1beta1 stateful sets and deployments and the
// walkers the scheme runs on decoded objects. A rule fills only what is
// unset; none fails.
//
// Thread safety: the functions keep no state and change only their object.
#pragma once

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

void SetDefaults_StatefulSet(StatefulSet* obj);
void SetDefaults_Deployment(Deployment* obj);

void SetObjectDefaults_Deployment(Deployment* in);
void SetObjectDefaults_DeploymentList(DeploymentList* in);
void SetObjectDefaults_StatefulSet(StatefulSet* in);
void SetObjectDefaults_StatefulSetList(StatefulSetList* in);

// Records the four walkers in the scheme's defaulting table. Never fails.
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::apps::v1beta1
