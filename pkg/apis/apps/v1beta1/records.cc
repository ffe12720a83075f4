// Field tables of the apps v1beta1 records that differ from the internal form.
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

UNICORV_WORKLOAD_TABLES
UNICORV_RECORD(RollingUpdateStatefulSetStrategy, F(Partition, "partition,omitempty"))
UNICORV_RECORD(StatefulSetUpdateStrategy, F(Type, "type,omitempty"), F(RollingUpdate, "rollingUpdate,omitempty"))
UNICORV_RECORD(StatefulSetSpec,
    F(Replicas, "replicas,omitempty"), F(Selector, "selector,omitempty"), F(Template, "template"),
    F(VolumeClaimTemplates, "volumeClaimTemplates,omitempty"), F(ServiceName, "serviceName"),
    F(PodManagementPolicy, "podManagementPolicy,omitempty"), F(UpdateStrategy, "updateStrategy,omitempty"),
    F(RevisionHistoryLimit, "revisionHistoryLimit,omitempty"))
UNICORV_RECORD(StatefulSet, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(StatefulSetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::apps::v1beta1

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
