/*
 * Fills unset fields of stateful sets and deployments. RegisterDefaults hooks one walker per type
 * into the scheme; a list walker goes through its items, and an object walker applies the apps
 * rules first and then the core v1 defaults of the nested pod spec and, for stateful sets, the
 * volume claims. The rules test optionals for presence and strings for emptiness, so an explicit 0
 * survives.
 */
#include "pkg/apis/apps/v1beta1/defaults.h"

#include "pkg/api/v1/defaults.h"
#include "pkg/apis/extensions/v1beta1/workload.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

using extensions::v1beta1::DefaultSelectorAndLabelsFromTemplate;

void SetDefaults_StatefulSet(StatefulSet* obj) {
  auto& spec = obj->Spec;
  if (spec.PodManagementPolicy.empty()) spec.PodManagementPolicy = kOrderedReadyPodManagement;
  if (spec.UpdateStrategy.Type.empty()) spec.UpdateStrategy.Type = kOnDeleteStatefulSetStrategyType;
  // With the label app=x on the template and neither labels nor a selector on the set, both end up
  // holding app=x.
  DefaultSelectorAndLabelsFromTemplate(obj);
  if (!spec.Replicas) spec.Replicas = 1;
  if (!spec.RevisionHistoryLimit) spec.RevisionHistoryLimit = 10;
  // Type was filled above, so an empty one is OnDelete by now and its partition stays absent.
  if (spec.UpdateStrategy.Type == kRollingUpdateStatefulSetStrategyType && spec.UpdateStrategy.RollingUpdate &&
      !spec.UpdateStrategy.RollingUpdate->Partition) {
    spec.UpdateStrategy.RollingUpdate->Partition = 0;
  }
}

void SetDefaults_Deployment(Deployment* obj) {
  auto& spec = obj->Spec;
  DefaultSelectorAndLabelsFromTemplate(obj);
  if (!spec.Replicas) spec.Replicas = 1;
  // Has to come before the test below, so that a deployment with no strategy type also gets its
  // rolling-update values.
  if (spec.Strategy.Type.empty()) spec.Strategy.Type = extensions::kRollingUpdateDeploymentStrategyType;
  if (spec.Strategy.Type == extensions::kRollingUpdateDeploymentStrategyType) {
    // An absent record is created and then filled; with only a maxSurge of 0 sent, the result is
    // maxUnavailable "25%" and maxSurge 0.
    if (!spec.Strategy.RollingUpdate) spec.Strategy.RollingUpdate.emplace();
    auto& ru = *spec.Strategy.RollingUpdate;
    if (!ru.MaxUnavailable) ru.MaxUnavailable = IntOrString::FromString("25%");
    if (!ru.MaxSurge) ru.MaxSurge = IntOrString::FromString("25%");
  }
  if (!spec.RevisionHistoryLimit) spec.RevisionHistoryLimit = 2;
  if (!spec.ProgressDeadlineSeconds) spec.ProgressDeadlineSeconds = 600;
}

void SetObjectDefaults_Deployment(Deployment* in) {
  SetDefaults_Deployment(in);
  corev1::SetDefaults_PodSpecWalk(&in->Spec.Template.Spec);
}
void SetObjectDefaults_DeploymentList(DeploymentList* in) {
  for (auto& item : in->Items) SetObjectDefaults_Deployment(&item);
}
void SetObjectDefaults_StatefulSet(StatefulSet* in) {
  SetDefaults_StatefulSet(in);
  corev1::SetDefaults_PodSpecWalk(&in->Spec.Template.Spec);
  for (auto& claim : in->Spec.VolumeClaimTemplates) corev1::SetObjectDefaults_PersistentVolumeClaim(&claim);
}
void SetObjectDefaults_StatefulSetList(StatefulSetList* in) {
  for (auto& item : in->Items) SetObjectDefaults_StatefulSet(&item);
}

base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<Deployment>(SetObjectDefaults_Deployment);
  s->AddTypeDefaultingFunc<DeploymentList>(SetObjectDefaults_DeploymentList);
  s->AddTypeDefaultingFunc<StatefulSet>(SetObjectDefaults_StatefulSet);
  s->AddTypeDefaultingFunc<StatefulSetList>(SetObjectDefaults_StatefulSetList);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::apps::v1beta1
