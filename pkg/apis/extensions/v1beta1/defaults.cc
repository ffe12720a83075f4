/*
 * Fills unset fields of daemon sets, deployments, replica sets and network policies in two layers.
 * The SetDefaults functions apply this version's own rules to one object. The SetObjectDefaults
 * walkers call them, then run the core pod spec defaults where the object has a pod template, and
 * the list walkers repeat this for each item. RegisterDefaults ties the walkers to their types in
 * the scheme.
 */
#include "pkg/apis/extensions/v1beta1/defaults.h"

#include "pkg/api/v1/defaults.h"
#include "pkg/apis/extensions/v1beta1/workload.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

void SetDefaults_DaemonSet(DaemonSet* obj) {
  DefaultSelectorAndLabelsFromTemplate(obj);
  auto& strategy = obj->Spec.UpdateStrategy;
  // An empty type becomes OnDelete before the check below, so a rolling-update record that came
  // without a type is left as it is.
  if (strategy.Type.empty()) strategy.Type = kOnDeleteDaemonSetStrategyType;
  if (strategy.Type == kRollingUpdateDaemonSetStrategyType) {
    if (!strategy.RollingUpdate) strategy.RollingUpdate.emplace();
    if (!strategy.RollingUpdate->MaxUnavailable) strategy.RollingUpdate->MaxUnavailable = IntOrString::FromInt(1);
  }
  // The test is for presence, not for zero, so an explicit limit of 0 stays 0.
  if (!obj->Spec.RevisionHistoryLimit) obj->Spec.RevisionHistoryLimit = 10;
}

void SetDefaults_Deployment(Deployment* obj) {
  DefaultSelectorAndLabelsFromTemplate(obj);
  if (!obj->Spec.Replicas) obj->Spec.Replicas = 1;
  auto& strategy = obj->Spec.Strategy;
  if (strategy.Type.empty()) strategy.Type = kRollingUpdateDeploymentStrategyType;
  // A record that is present gets filled whatever the type: Recreate with an empty record ends
  // with 1 and 1, while Recreate without one gets none. An empty type has already become
  // RollingUpdate, so it takes this branch too.
  if (strategy.Type == kRollingUpdateDeploymentStrategyType || strategy.RollingUpdate) {
    if (!strategy.RollingUpdate) strategy.RollingUpdate.emplace();
    if (!strategy.RollingUpdate->MaxUnavailable) strategy.RollingUpdate->MaxUnavailable = IntOrString::FromInt(1);
    if (!strategy.RollingUpdate->MaxSurge) strategy.RollingUpdate->MaxSurge = IntOrString::FromInt(1);
  }
}

void SetDefaults_ReplicaSet(ReplicaSet* obj) {
  DefaultSelectorAndLabelsFromTemplate(obj);
  if (!obj->Spec.Replicas) obj->Spec.Replicas = 1;
}

void SetDefaults_NetworkPolicy(NetworkPolicy* obj) {
  for (auto& rule : obj->Spec.Ingress) {
    for (auto& port : rule.Ports) {
      if (!port.Protocol) port.Protocol = api::kProtocolTCP;
    }
  }
}

namespace {
template <typename L, typename F>
void EachItem(L* list, F fn) {
  // Items are changed in place through pointers into the list, so fn must not add or remove items.
  // An empty list is left alone.
  for (auto& item : list->Items) fn(&item);
}
}  // namespace

void SetObjectDefaults_DaemonSet(DaemonSet* in) {
  SetDefaults_DaemonSet(in);
  corev1::SetDefaults_PodSpecWalk(&in->Spec.Template.Spec);
}
void SetObjectDefaults_DaemonSetList(DaemonSetList* in) { EachItem(in, SetObjectDefaults_DaemonSet); }
void SetObjectDefaults_Deployment(Deployment* in) {
  SetDefaults_Deployment(in);
  corev1::SetDefaults_PodSpecWalk(&in->Spec.Template.Spec);
}
void SetObjectDefaults_DeploymentList(DeploymentList* in) { EachItem(in, SetObjectDefaults_Deployment); }
// A network policy holds no pod template, so there is no pod spec walk to run.
void SetObjectDefaults_NetworkPolicy(NetworkPolicy* in) { SetDefaults_NetworkPolicy(in); }
void SetObjectDefaults_NetworkPolicyList(NetworkPolicyList* in) { EachItem(in, SetObjectDefaults_NetworkPolicy); }
void SetObjectDefaults_ReplicaSet(ReplicaSet* in) {
  SetDefaults_ReplicaSet(in);
  corev1::SetDefaults_PodSpecWalk(&in->Spec.Template.Spec);
}
void SetObjectDefaults_ReplicaSetList(ReplicaSetList* in) { EachItem(in, SetObjectDefaults_ReplicaSet); }

base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<DaemonSet>(SetObjectDefaults_DaemonSet);
  s->AddTypeDefaultingFunc<DaemonSetList>(SetObjectDefaults_DaemonSetList);
  s->AddTypeDefaultingFunc<Deployment>(SetObjectDefaults_Deployment);
  s->AddTypeDefaultingFunc<DeploymentList>(SetObjectDefaults_DeploymentList);
  s->AddTypeDefaultingFunc<NetworkPolicy>(SetObjectDefaults_NetworkPolicy);
  s->AddTypeDefaultingFunc<NetworkPolicyList>(SetObjectDefaults_NetworkPolicyList);
  s->AddTypeDefaultingFunc<ReplicaSet>(SetObjectDefaults_ReplicaSet);
  s->AddTypeDefaultingFunc<ReplicaSetList>(SetObjectDefaults_ReplicaSetList);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::extensions::v1beta1
