// Field tables of the v1 records that differ from the internal form.
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {

// Short names for the tables below; both are undefined again after the last table, so they do not
// reach any code that follows.
#define F UNICORV_FIELD
// Used here for TypeMeta alone. It takes no JSON key, in contrast to the metadata members, which
// sit under "metadata".
#define INL UNICORV_INLINE

// Each string holds the JSON key, then its options, and the key may differ from the member:
// DeprecatedServiceAccount is "serviceAccount". Changing a key changes the format that clients and
// stored objects use. Containers and Items are the fields without omitempty, which marks a field
// to be left out when empty. Patch gives the merge strategy and the key that matches list entries:
// volumes, containers and pull secrets match by name, host aliases by ip, while init containers
// and tolerations declare none. A member added to one of these records needs an entry here too.
UNICORV_RECORD(PodSecurityContext,
    F(SELinuxOptions, "seLinuxOptions,omitempty"), F(RunAsUser, "runAsUser,omitempty"),
    F(RunAsNonRoot, "runAsNonRoot,omitempty"), F(SupplementalGroups, "supplementalGroups,omitempty"),
    F(FSGroup, "fsGroup,omitempty"))
UNICORV_RECORD(PodSpec,
    F(Volumes, "volumes,omitempty").Patch("merge", "name"), F(InitContainers, "initContainers,omitempty"),
    F(Containers, "containers").Patch("merge", "name"), F(RestartPolicy, "restartPolicy,omitempty"),
    F(TerminationGracePeriodSeconds, "terminationGracePeriodSeconds,omitempty"),
    F(ActiveDeadlineSeconds, "activeDeadlineSeconds,omitempty"), F(DNSPolicy, "dnsPolicy,omitempty"),
    F(NodeSelector, "nodeSelector,omitempty"), F(ServiceAccountName, "serviceAccountName,omitempty"),
    F(DeprecatedServiceAccount, "serviceAccount,omitempty"),
    F(AutomountServiceAccountToken, "automountServiceAccountToken,omitempty"), F(NodeName, "nodeName,omitempty"),
    F(HostNetwork, "hostNetwork,omitempty"), F(HostPID, "hostPID,omitempty"), F(HostIPC, "hostIPC,omitempty"),
    F(SecurityContext, "securityContext,omitempty"),
    F(ImagePullSecrets, "imagePullSecrets,omitempty").Patch("merge", "name"), F(Hostname, "hostname,omitempty"),
    F(Subdomain, "subdomain,omitempty"), F(Affinity, "affinity,omitempty"),
    F(SchedulerName, "schedulerName,omitempty"), F(Tolerations, "tolerations,omitempty"),
    F(HostAliases, "hostAliases,omitempty").Patch("merge", "ip"))
UNICORV_RECORD(Pod, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(PodList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(PodTemplateSpec, F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"))
UNICORV_RECORD(PodTemplate, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Template, "template,omitempty"))
UNICORV_RECORD(PodTemplateList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ReplicationControllerSpec,
    F(Replicas, "replicas,omitempty"), F(MinReadySeconds, "minReadySeconds,omitempty"),
    F(Selector, "selector,omitempty"), F(Template, "template,omitempty"))
UNICORV_RECORD(ReplicationController, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ReplicationControllerList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(Secret, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Data, "data,omitempty"),
    F(StringData, "stringData,omitempty"), F(Type, "type,omitempty"))
UNICORV_RECORD(SecretList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

#undef F
#undef INL

}  // namespace unicorv::pkg::api::v1
