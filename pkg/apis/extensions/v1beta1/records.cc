// Field tables of the v1beta1 extensions records that differ from the
// internal form.
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

// Short names for the tables below. Macros ignore namespaces, so these stay in force until the
// #undef lines at the end.
#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// Supplies the tables for the shared workload records that types.h declares through
// UNICORV_WORKLOAD_RECORDS. In the tables after it, F pairs a member with its wire name and
// options, while INL takes no name. A member added to a struct in types.h needs its entry here as
// well. The options differ by record: the template has omitempty in a replica set but not in a
// daemon set.
UNICORV_WORKLOAD_TABLES
UNICORV_RECORD(RollingUpdateDaemonSet, F(MaxUnavailable, "maxUnavailable,omitempty"))
UNICORV_RECORD(DaemonSetUpdateStrategy, F(Type, "type,omitempty"), F(RollingUpdate, "rollingUpdate,omitempty"))
UNICORV_RECORD(DaemonSetSpec,
    F(Selector, "selector,omitempty"), F(Template, "template"), F(UpdateStrategy, "updateStrategy,omitempty"),
    F(MinReadySeconds, "minReadySeconds,omitempty"), F(TemplateGeneration, "templateGeneration,omitempty"),
    F(RevisionHistoryLimit, "revisionHistoryLimit,omitempty"))
UNICORV_RECORD(DaemonSet, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(DaemonSetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ReplicaSetSpec,
    F(Replicas, "replicas,omitempty"), F(MinReadySeconds, "minReadySeconds,omitempty"),
    F(Selector, "selector,omitempty"), F(Template, "template,omitempty"))
UNICORV_RECORD(ReplicaSet, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ReplicaSetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::extensions::v1beta1

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
