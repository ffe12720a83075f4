// Field tables of the apps records; apps v1beta1 uses the controller
// revision and status records as they are, so these tags are wire names.
#include "pkg/apis/apps/types.h"

namespace unicorv::pkg::apis::apps {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

UNICORV_RECORD(RollingUpdateStatefulSetStrategy, F(Partition, "partition,omitempty"))
UNICORV_RECORD(StatefulSetUpdateStrategy, F(Type, "type,omitempty"), F(RollingUpdate, "rollingUpdate,omitempty"))
UNICORV_RECORD(StatefulSetSpec,
    F(Replicas, "replicas,omitempty"), F(Selector, "selector,omitempty"), F(Template, "template"),
    F(VolumeClaimTemplates, "volumeClaimTemplates,omitempty"), F(ServiceName, "serviceName"),
    F(PodManagementPolicy, "podManagementPolicy,omitempty"), F(UpdateStrategy, "updateStrategy,omitempty"),
    F(RevisionHistoryLimit, "revisionHistoryLimit,omitempty"))
UNICORV_RECORD(StatefulSetStatus,
    F(ObservedGeneration, "observedGeneration,omitempty"), F(Replicas, "replicas"),
    F(ReadyReplicas, "readyReplicas,omitempty"), F(CurrentReplicas, "currentReplicas,omitempty"),
    F(UpdatedReplicas, "updatedReplicas,omitempty"), F(CurrentRevision, "currentRevision,omitempty"),
    F(UpdateRevision, "updateRevision,omitempty"))
UNICORV_RECORD(StatefulSet, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(StatefulSetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ControllerRevision, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Data, "data,omitempty"),
    F(Revision, "revision"))
UNICORV_RECORD(ControllerRevisionList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::apps

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
