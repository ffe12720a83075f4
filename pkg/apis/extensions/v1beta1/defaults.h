// Defaulting of the extensions v1beta1 records and the walkers the scheme
// runs on every decoded daemon set, deployment, replica set and network
// policy (and their lists). A rule fills only what is unset; none fails.
//
// Thread safety: the functions keep no state and change only their object.
#pragma once

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

void SetDefaults_DaemonSet(DaemonSet* obj);
void SetDefaults_Deployment(Deployment* obj);
void SetDefaults_ReplicaSet(ReplicaSet* obj);
void SetDefaults_NetworkPolicy(NetworkPolicy* obj);

void SetObjectDefaults_DaemonSet(DaemonSet* in);
void SetObjectDefaults_DaemonSetList(DaemonSetList* in);
void SetObjectDefaults_Deployment(Deployment* in);
void SetObjectDefaults_DeploymentList(DeploymentList* in);
void SetObjectDefaults_NetworkPolicy(NetworkPolicy* in);
void SetObjectDefaults_NetworkPolicyList(NetworkPolicyList* in);
void SetObjectDefaults_ReplicaSet(ReplicaSet* in);
void SetObjectDefaults_ReplicaSetList(ReplicaSetList* in);

// Records the eight walkers in the scheme's defaulting table. Never fails.
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::extensions::v1beta1
