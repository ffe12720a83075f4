// Documentation texts of the remaining core records: references,
// namespaces, events, limits and quotas, configuration and credentials,
// persistent storage, the pod subresource options, component health and the
// allocators' state.
#include "pkg/api/v1/docs_table.h"

namespace unicorv::pkg::api::v1::docs_internal {
namespace {

// clang-format off
constexpr DocRow kClusterRows[] = {
    {"ObjectReference", "", "Points at one object of the API, or at a part of it."},
    {"ObjectReference", "kind", "The kind of the object."},
    {"ObjectReference", "namespace", "The namespace of the object; empty for objects that belong to no namespace."},
    {"ObjectReference", "name", "The name of the object."},
    {"ObjectReference", "uid", "The UID of the object, which tells it apart from an earlier object of the same name."},
    {"ObjectReference", "apiVersion", "The API version of the object."},
    {"ObjectReference", "resourceVersion", "The resource version of the object the reference was made from, when it matters."},
    {"ObjectReference", "fieldPath", "A part of the object rather than the whole, as a field path; for a container of a pod, such as \"spec.containers{web}\"."},

    {"LocalObjectReference", "", "Points at an object of the same namespace by name."},
    {"LocalObjectReference", "name", "The name of the object."},

    {"SerializedReference", "", "A reference to an object, kept in an annotation as JSON."},
    {"SerializedReference", "reference", "The referenced object."},

    {"Namespace", "", "A scope for names: objects of one kind in different namespaces may share a name. Deleting a namespace deletes everything in it."},
    {"Namespace", "metadata", "The namespace's object metadata; the name is a DNS label."},
    {"Namespace", "spec", "How the namespace is to be handled."},
    {"Namespace", "status", "The namespace's current state."},

    {"NamespaceList", "", "A list of namespaces."},
    {"NamespaceList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"NamespaceList", "items", "The namespaces."},

    {"NamespaceSpec", "", "How a namespace is to be handled."},
    {"NamespaceSpec", "finalizers", "The parties that must finish their clean-up before a deleted namespace is removed for good; the namespace controller removes \"corvane\" once the namespace is empty."},

    {"NamespaceStatus", "", "The current state of a namespace."},
    {"NamespaceStatus", "phase", "\"Active\", or \"Terminating\" once it is being deleted, when no new objects may be made in it; \"Active\" when empty."},

    {"Binding", "", "Binds a pod to a node: the scheduler creates one to place a pod."},
    {"Binding", "metadata", "The binding's object metadata; the name and namespace are the pod's."},
    {"Binding", "target", "The node the pod is bound to."},

    {"Event", "", "A report of something that happened to an object, kept for a limited time; repeats of the same event are counted in one record."},
    {"Event", "metadata", "The event's object metadata."},
    {"Event", "involvedObject", "The object the event is about."},
    {"Event", "reason", "A short reason in one word, in upper camel case, that tools can match on, such as \"Scheduled\" or \"FailedMount\"."},
    {"Event", "message", "What happened, for people."},
    {"Event", "source", "The component that reported the event."},
    {"Event", "firstTimestamp", "When the event was first seen."},
    {"Event", "lastTimestamp", "When the event was last seen."},
    {"Event", "count", "How many times the event has been seen."},
    {"Event", "type", "\"Normal\" or \"Warning\"."},

    {"EventList", "", "A list of events."},
    {"EventList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"EventList", "items", "The events."},

    {"EventSource", "", "The component that reported an event."},
    {"EventSource", "component", "The component's name, such as \"default-scheduler\" or \"corvlet\"."},
    {"EventSource", "host", "The node the component runs on."},

    {"List", "", "A list of objects of any kinds."},
    {"List", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"List", "items", "The objects, each with its own kind."},

    {"LimitRange", "", "Limits and defaults of the resources that the objects of a namespace may use, applied as they are created."},
    {"LimitRange", "metadata", "The limit range's object metadata."},
    {"LimitRange", "spec", "The limits."},

    {"LimitRangeList", "", "A list of limit ranges."},
    {"LimitRangeList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"LimitRangeList", "items", "The limit ranges."},

    {"LimitRangeSpec", "", "The limits of a limit range."},
    {"LimitRangeSpec", "limits", "The limits, each for one kind of object."},

    {"LimitRangeItem", "", "The limits for one kind of object: a pod, a container or a persistent volume claim."},
    {"LimitRangeItem", "type", "The kind of object: \"Pod\", \"Container\" or \"PersistentVolumeClaim\"."},
    {"LimitRangeItem", "max", "The most of each resource one object may have."},
    {"LimitRangeItem", "min", "The least of each resource one object must have."},
    {"LimitRangeItem", "default", "The limit a container gets when it gives none; for containers, max when unset."},
    {"LimitRangeItem", "defaultRequest", "The request a container gets when it gives none; for containers, default when unset, else min."},
    {"LimitRangeItem", "maxLimitRequestRatio", "For each resource, the most its limit may exceed its request, as limit divided by request."},

    {"ResourceQuota", "", "Caps the total of each resource that the objects of a namespace may claim; requests that would go past it are refused."},
    {"ResourceQuota", "metadata", "The quota's object metadata."},
    {"ResourceQuota", "spec", "The caps."},
    {"ResourceQuota", "status", "The caps in force and what is in use."},

    {"ResourceQuotaList", "", "A list of resource quotas."},
    {"ResourceQuotaList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"ResourceQuotaList", "items", "The resource quotas."},

    {"ResourceQuotaSpec", "", "The caps of a resource quota."},
    {"ResourceQuotaSpec", "hard", "The cap of each named resource, such as \"pods\", \"requests.cpu\" or \"secrets\"."},
    {"ResourceQuotaSpec", "scopes", "Narrow the quota to some pods: \"Terminating\", \"NotTerminating\", \"BestEffort\" or \"NotBestEffort\"; an object counts only when it is in every scope. All objects when empty."},

    {"ResourceQuotaStatus", "", "The caps in force and the use of a resource quota."},
    {"ResourceQuotaStatus", "hard", "The caps the quota controller last enforced."},
    {"ResourceQuotaStatus", "used", "The amount of each capped resource now in use in the namespace."},

    {"ConfigMap", "", "Configuration for pods to read, as named texts."},
    {"ConfigMap", "metadata", "The config map's object metadata."},
    {"ConfigMap", "data", "The entries: each key is made of letters, digits, \"-\", \"_\" and \".\"."},

    {"ConfigMapList", "", "A list of config maps."},
    {"ConfigMapList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"ConfigMapList", "items", "The config maps."},

    {"Secret", "", "Sensitive data for pods, such as passwords, keys and tokens, as named byte strings."},
    {"Secret", "metadata", "The secret's object metadata."},
    {"Secret", "data", "The entries, each value base64-encoded on the wire; each key is made of letters, digits, \"-\", \"_\" and \".\"."},
    {"Secret", "stringData", "Entries given as plain text, for writing only: they are merged into data, replacing entries of the same key, and are never read back."},
    {"Secret", "type", "What the secret holds, which fixes the keys it must have: such as \"Opaque\" (anything), \"corvane.internal/service-account-token\" or \"corvane.internal/dockerconfigjson\". \"Opaque\" when empty."},

    {"SecretList", "", "A list of secrets."},
    {"SecretList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"SecretList", "items", "The secrets."},

    {"ServiceAccount", "", "An identity for the processes of pods, with the secrets they may use."},
    {"ServiceAccount", "metadata", "The service account's object metadata."},
    {"ServiceAccount", "secrets", "The secrets that pods running as this account may use; the token controller adds the account's API tokens here."},
    {"ServiceAccount", "imagePullSecrets", "Registry credentials added to every pod that runs as this account, for pulling its images."},
    {"ServiceAccount", "automountServiceAccountToken", "Whether the account's API token is mounted into its pods; a pod's own setting takes precedence."},

    {"ServiceAccountList", "", "A list of service accounts."},
    {"ServiceAccountList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"ServiceAccountList", "items", "The service accounts."},

    {"PersistentVolume", "", "A piece of storage that an administrator or a provisioner has made available; it outlives the pods that use it and is bound to at most one claim."},
    {"PersistentVolume", "metadata", "The volume's object metadata."},
    {"PersistentVolume", "spec", "The storage and how it may be used."},
    {"PersistentVolume", "status", "The volume's current state."},

    {"PersistentVolumeList", "", "A list of persistent volumes."},
    {"PersistentVolumeList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"PersistentVolumeList", "items", "The persistent volumes."},

    {"PersistentVolumeSpec", "", "The storage of a persistent volume and how it may be used."},
    {"PersistentVolumeSpec", "capacity", "The size of the volume, under \"storage\"."},
    {"PersistentVolumeSpec", "accessModes", "The ways the volume can be mounted: \"ReadWriteOnce\" (read-write by one node), \"ReadOnlyMany\" (read-only by many) and \"ReadWriteMany\" (read-write by many)."},
    {"PersistentVolumeSpec", "claimRef", "The claim the volume is bound to; set by the persistent-volume controller, or beforehand to keep the volume for one claim."},
    {"PersistentVolumeSpec", "persistentVolumeReclaimPolicy", "What happens to the volume once its claim is deleted: \"Retain\" (kept as it is until an administrator acts), \"Delete\" (removed with its storage) or \"Recycle\" (emptied and offered again). \"Retain\" when empty."},
    {"PersistentVolumeSpec", "storageClassName", "The storage class the volume belongs to; only claims of the same class bind to it, and a volume with no class binds only claims that ask for none."},

    {"PersistentVolumeStatus", "", "The current state of a persistent volume."},
    {"PersistentVolumeStatus", "phase", "\"Pending\", \"Available\" (free to bind), \"Bound\", \"Released\" (its claim is gone, the volume not yet reclaimed) or \"Failed\" (reclaiming failed). \"Pending\" when empty."},
    {"PersistentVolumeStatus", "message", "Details of the volume's state, for people."},
    {"PersistentVolumeStatus", "reason", "A short reason in one word for a failed volume."},

    {"PersistentVolumeClaim", "", "A request for storage by a user; the persistent-volume controller binds it to a matching volume or has one provisioned."},
    {"PersistentVolumeClaim", "metadata", "The claim's object metadata."},
    {"PersistentVolumeClaim", "spec", "What storage is asked for."},
    {"PersistentVolumeClaim", "status", "The claim's current state."},

    {"PersistentVolumeClaimList", "", "A list of persistent volume claims."},
    {"PersistentVolumeClaimList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"PersistentVolumeClaimList", "items", "The persistent volume claims."},

    {"PersistentVolumeClaimSpec", "", "The storage a claim asks for."},
    {"PersistentVolumeClaimSpec", "accessModes", "The access modes the volume must offer; at least one."},
    {"PersistentVolumeClaimSpec", "selector", "Only volumes whose labels match this selector are bound to the claim."},
    {"PersistentVolumeClaimSpec", "resources", "The least storage the volume must have, as the request for \"storage\"."},
    {"PersistentVolumeClaimSpec", "volumeName", "The volume the claim is bound to; set when binding, or beforehand to ask for one volume."},
    {"PersistentVolumeClaimSpec", "storageClassName", "The storage class the volume must belong to, which also decides how a volume is provisioned for the claim; empty asks for a volume of no class."},

    {"PersistentVolumeClaimStatus", "", "The current state of a claim."},
    {"PersistentVolumeClaimStatus", "phase", "\"Pending\" (not bound yet), \"Bound\" or \"Lost\" (its volume is gone). \"Pending\" when empty."},
    {"PersistentVolumeClaimStatus", "accessModes", "The access modes of the bound volume."},
    {"PersistentVolumeClaimStatus", "capacity", "The size of the bound volume."},

    {"PodLogOptions", "", "The options of a request for a container's log."},
    {"PodLogOptions", "container", "The container whose log is read; may be left out when the pod has one container."},
    {"PodLogOptions", "follow", "Keep the stream open and send new lines as they are written."},
    {"PodLogOptions", "previous", "Read the log of the container's previous run instead of the current one."},
    {"PodLogOptions", "sinceSeconds", "Only lines written within this many seconds before now; a positive number. At most one of this and sinceTime is given."},
    {"PodLogOptions", "sinceTime", "Only lines written at or after this time."},
    {"PodLogOptions", "timestamps", "Put the time each line was written in front of it."},
    {"PodLogOptions", "tailLines", "Only this many lines from the end of the log; 0 or more."},
    {"PodLogOptions", "limitBytes", "Stop after this many bytes of log; a positive number. The last line may be cut short."},

    {"PodAttachOptions", "", "The options of a request to attach to a running container."},
    {"PodAttachOptions", "stdin", "Pass the client's standard input to the container."},
    {"PodAttachOptions", "stdout", "Pass the container's standard output to the client; true when not given."},
    {"PodAttachOptions", "stderr", "Pass the container's standard error to the client; true when not given."},
    {"PodAttachOptions", "tty", "The container has a terminal; standard error then arrives on the standard output stream."},
    {"PodAttachOptions", "container", "The container to attach to; may be left out when the pod has one container."},

    {"PodExecOptions", "", "The options of a request to run a command in a running container."},
    {"PodExecOptions", "stdin", "Pass the client's standard input to the command."},
    {"PodExecOptions", "stdout", "Pass the command's standard output to the client; true when not given."},
    {"PodExecOptions", "stderr", "Pass the command's standard error to the client; true when not given."},
    {"PodExecOptions", "tty", "Run the command with a terminal; standard error then arrives on the standard output stream."},
    {"PodExecOptions", "container", "The container to run the command in; may be left out when the pod has one container."},
    {"PodExecOptions", "command", "The program and its arguments, run directly rather than through a shell."},

    {"PodPortForwardOptions", "", "The options of a request to forward ports to a pod."},
    {"PodPortForwardOptions", "ports", "The pod ports to forward."},

    {"PodProxyOptions", "", "The options of a request proxied to a pod."},
    {"PodProxyOptions", "path", "The path the request is forwarded to on the pod."},

    {"ComponentStatus", "", "The health of one control-plane component, such as the scheduler, the controller manager or a member of the store."},
    {"ComponentStatus", "metadata", "The object metadata; the name is the component's."},
    {"ComponentStatus", "conditions", "The component's conditions."},

    {"ComponentStatusList", "", "A list of component statuses."},
    {"ComponentStatusList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"ComponentStatusList", "items", "The component statuses."},

    {"ComponentCondition", "", "One condition of a component."},
    {"ComponentCondition", "type", "The aspect; \"Healthy\" is the only one."},
    {"ComponentCondition", "status", "\"True\", \"False\" or \"Unknown\"."},
    {"ComponentCondition", "message", "What the component's health check answered."},
    {"ComponentCondition", "error", "Why the health check failed, when it did."},

    {"RangeAllocation", "", "What an allocator has handed out of a range, such as the service addresses or the node ports, stored so that the state survives restarts."},
    {"RangeAllocation", "metadata", "The object metadata."},
    {"RangeAllocation", "range", "The range, such as an address block in CIDR form or a port range \"30000-32767\"."},
    {"RangeAllocation", "data", "Which members of the range are taken, one bit each."},
};
// clang-format on

}  // namespace

std::span<const DocRow> ClusterDocs() { return kClusterRows; }

}  // namespace unicorv::pkg::api::v1::docs_internal
