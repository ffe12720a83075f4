// Field tables of the extensions records. The v1beta1 version uses the
// records whose two forms are the same as they are, so these tags are the
// wire names.
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions {

// Ties a struct member to its tag: the JSON name, then options after a comma. The name cannot be
// worked out from the member, since SELinux becomes "seLinux", FSGroup becomes "fsGroup" and TLS
// becomes "tls", so each one is spelled out. Changing a tag changes the JSON that is read and
// written, while renaming a member only needs the first argument to follow. The short macro name
// would clash easily with other code, so it is undefined again at the end.
#define F UNICORV_FIELD
// Marks a member whose own fields are written straight into the enclosing object, with no key for
// the member itself. For TypeMeta this puts kind and apiVersion at the top level, as in
// {"kind":"Deployment","apiVersion":"extensions/v1beta1"}. In IngressRule it puts http next to
// host, although the C++ code reaches it through the IngressRuleValue member.
#define INL UNICORV_INLINE

// Each table names the members of one struct from types.h, so a member added there needs an entry
// here too. The omitempty option drops an empty value: a ScaleSpec with 0 replicas leaves the
// count out, while ScaleStatus writes the 0. Both ObjectMeta and ListMeta use the name "metadata",
// depending on whether the record is an object or a list. Patch("merge", "type") on the Conditions
// lists makes a patch merge entries that have the same type instead of replacing the whole list.
UNICORV_RECORD(ScaleSpec, F(Replicas, "replicas,omitempty"))
UNICORV_RECORD(ScaleStatus, F(Replicas, "replicas"), F(Selector, "selector,omitempty"))
UNICORV_RECORD(Scale, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ReplicationControllerDummy, INL(TypeMeta))
UNICORV_RECORD(RollbackConfig, F(Revision, "revision,omitempty"))
UNICORV_RECORD(RollingUpdateDeployment, F(MaxUnavailable, "maxUnavailable,omitempty"),
    F(MaxSurge, "maxSurge,omitempty"))
UNICORV_RECORD(DeploymentStrategy, F(Type, "type,omitempty"), F(RollingUpdate, "rollingUpdate,omitempty"))
UNICORV_RECORD(DeploymentSpec,
    F(Replicas, "replicas,omitempty"), F(Selector, "selector,omitempty"), F(Template, "template"),
    F(Strategy, "strategy,omitempty"), F(MinReadySeconds, "minReadySeconds,omitempty"),
    F(RevisionHistoryLimit, "revisionHistoryLimit,omitempty"), F(Paused, "paused,omitempty"),
    F(RollbackTo, "rollbackTo,omitempty"), F(ProgressDeadlineSeconds, "progressDeadlineSeconds,omitempty"))
UNICORV_RECORD(DeploymentCondition,
    F(Type, "type"), F(Status, "status"), F(LastUpdateTime, "lastUpdateTime,omitempty"),
    F(LastTransitionTime, "lastTransitionTime,omitempty"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"))
UNICORV_RECORD(DeploymentStatus,
    F(ObservedGeneration, "observedGeneration,omitempty"), F(Replicas, "replicas,omitempty"),
    F(UpdatedReplicas, "updatedReplicas,omitempty"), F(ReadyReplicas, "readyReplicas,omitempty"),
    F(AvailableReplicas, "availableReplicas,omitempty"), F(UnavailableReplicas, "unavailableReplicas,omitempty"),
    F(Conditions, "conditions,omitempty").Patch("merge", "type"), F(CollisionCount, "collisionCount,omitempty"))
UNICORV_RECORD(Deployment, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(DeploymentList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(DeploymentRollback, INL(TypeMeta), F(Name, "name"),
    F(UpdatedAnnotations, "updatedAnnotations,omitempty"), F(RollbackTo, "rollbackTo"))
UNICORV_RECORD(RollingUpdateDaemonSet, F(MaxUnavailable, "maxUnavailable,omitempty"))
UNICORV_RECORD(DaemonSetUpdateStrategy, F(Type, "type,omitempty"), F(RollingUpdate, "rollingUpdate,omitempty"))
UNICORV_RECORD(DaemonSetSpec,
    F(Selector, "selector,omitempty"), F(Template, "template"), F(UpdateStrategy, "updateStrategy,omitempty"),
    F(MinReadySeconds, "minReadySeconds,omitempty"), F(TemplateGeneration, "templateGeneration,omitempty"),
    F(RevisionHistoryLimit, "revisionHistoryLimit,omitempty"))
UNICORV_RECORD(DaemonSetStatus,
    F(CurrentNumberScheduled, "currentNumberScheduled"), F(NumberMisscheduled, "numberMisscheduled"),
    F(DesiredNumberScheduled, "desiredNumberScheduled"), F(NumberReady, "numberReady"),
    F(ObservedGeneration, "observedGeneration,omitempty"),
    F(UpdatedNumberScheduled, "updatedNumberScheduled,omitempty"), F(NumberAvailable, "numberAvailable,omitempty"),
    F(NumberUnavailable, "numberUnavailable,omitempty"), F(CollisionCount, "collisionCount,omitempty"))
UNICORV_RECORD(DaemonSet, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(DaemonSetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ReplicaSetSpec,
    F(Replicas, "replicas,omitempty"), F(MinReadySeconds, "minReadySeconds,omitempty"),
    F(Selector, "selector,omitempty"), F(Template, "template,omitempty"))
UNICORV_RECORD(ReplicaSetCondition,
    F(Type, "type"), F(Status, "status"), F(LastTransitionTime, "lastTransitionTime,omitempty"),
    F(Reason, "reason,omitempty"), F(Message, "message,omitempty"))
UNICORV_RECORD(ReplicaSetStatus,
    F(Replicas, "replicas"), F(FullyLabeledReplicas, "fullyLabeledReplicas,omitempty"),
    F(ReadyReplicas, "readyReplicas,omitempty"), F(AvailableReplicas, "availableReplicas,omitempty"),
    F(ObservedGeneration, "observedGeneration,omitempty"),
    F(Conditions, "conditions,omitempty").Patch("merge", "type"))
UNICORV_RECORD(ReplicaSet, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ReplicaSetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(APIVersion, F(Name, "name,omitempty"))
UNICORV_RECORD(ThirdPartyResource, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(Description, "description,omitempty"), F(Versions, "versions,omitempty"))
UNICORV_RECORD(ThirdPartyResourceList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ThirdPartyResourceData, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(Data, "data,omitempty"))
UNICORV_RECORD(ThirdPartyResourceDataList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(IngressBackend, F(ServiceName, "serviceName"), F(ServicePort, "servicePort"))
UNICORV_RECORD(IngressTLS, F(Hosts, "hosts,omitempty"), F(SecretName, "secretName,omitempty"))
UNICORV_RECORD(HTTPIngressPath, F(Path, "path,omitempty"), F(Backend, "backend"))
UNICORV_RECORD(HTTPIngressRuleValue, F(Paths, "paths"))
UNICORV_RECORD(IngressRuleValue, F(HTTP, "http,omitempty"))
UNICORV_RECORD(IngressRule, F(Host, "host,omitempty"), INL(IngressRuleValue).Proto(2))
UNICORV_RECORD(IngressSpec, F(Backend, "backend,omitempty"), F(TLS, "tls,omitempty"), F(Rules, "rules,omitempty"))
UNICORV_RECORD(IngressStatus, F(LoadBalancer, "loadBalancer,omitempty"))
UNICORV_RECORD(Ingress, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(IngressList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(HostPortRange, F(Min, "min"), F(Max, "max"))
UNICORV_RECORD(IDRange, F(Min, "min"), F(Max, "max"))
UNICORV_RECORD(SELinuxStrategyOptions, F(Rule, "rule"), F(SELinuxOptions, "seLinuxOptions,omitempty"))
UNICORV_RECORD(RunAsUserStrategyOptions, F(Rule, "rule"), F(Ranges, "ranges,omitempty"))
UNICORV_RECORD(FSGroupStrategyOptions, F(Rule, "rule,omitempty"), F(Ranges, "ranges,omitempty"))
UNICORV_RECORD(SupplementalGroupsStrategyOptions, F(Rule, "rule,omitempty"), F(Ranges, "ranges,omitempty"))
UNICORV_RECORD(PodSecurityPolicySpec,
    F(Privileged, "privileged,omitempty"), F(DefaultAddCapabilities, "defaultAddCapabilities,omitempty"),
    F(RequiredDropCapabilities, "requiredDropCapabilities,omitempty"),
    F(AllowedCapabilities, "allowedCapabilities,omitempty"), F(Volumes, "volumes,omitempty"),
    F(HostNetwork, "hostNetwork,omitempty"), F(HostPorts, "hostPorts,omitempty"), F(HostPID, "hostPID,omitempty"),
    F(HostIPC, "hostIPC,omitempty"), F(SELinux, "seLinux"), F(RunAsUser, "runAsUser"),
    F(SupplementalGroups, "supplementalGroups"), F(FSGroup, "fsGroup"),
    F(ReadOnlyRootFilesystem, "readOnlyRootFilesystem,omitempty"))
UNICORV_RECORD(PodSecurityPolicy, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"))
UNICORV_RECORD(PodSecurityPolicyList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(NetworkPolicyPort, F(Protocol, "protocol,omitempty"), F(Port, "port,omitempty"))
UNICORV_RECORD(NetworkPolicyPeer, F(PodSelector, "podSelector,omitempty"),
    F(NamespaceSelector, "namespaceSelector,omitempty"))
UNICORV_RECORD(NetworkPolicyIngressRule, F(Ports, "ports,omitempty"), F(From, "from,omitempty"))
UNICORV_RECORD(NetworkPolicySpec, F(PodSelector, "podSelector"), F(Ingress, "ingress,omitempty"))
UNICORV_RECORD(NetworkPolicy, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"))
UNICORV_RECORD(NetworkPolicyList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::extensions

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
