// Documentation texts of the pod records, their scheduling constraints, and
// the replication controller that keeps copies of a pod running.
#include "pkg/api/v1/docs_table.h"

namespace unicorv::pkg::api::v1::docs_internal {
namespace {

// clang-format off
constexpr DocRow kPodRows[] = {
    {"Pod", "", "A group of containers that run together on one node, share its network address and can share volumes; the scheduler picks the node and the node agent runs them."},
    {"Pod", "metadata", "The pod's name, namespace, labels and other object metadata."},
    {"Pod", "spec", "What the pod should run and how."},
    {"Pod", "status", "What the node agent last reported of the pod; it may lag behind the real state and is set only through the status subresource."},

    {"PodList", "", "A list of pods."},
    {"PodList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"PodList", "items", "The pods."},

    {"PodSpec", "", "What a pod runs and how: its containers, volumes, restart rule, placement and security settings."},
    {"PodSpec", "volumes", "The volumes the pod's containers can mount, each with a name unique in the pod."},
    {"PodSpec", "initContainers", "Containers run one after another, each to its end, before the regular containers start; when one fails, the pod is retried as the restart policy says. They have no lifecycle hooks nor probes, and their names must differ from those of the regular containers."},
    {"PodSpec", "containers", "The regular containers of the pod; at least one. They cannot be added or removed once the pod exists."},
    {"PodSpec", "restartPolicy", "When ended containers are started again: \"Always\", \"OnFailure\" or \"Never\"; \"Always\" when empty."},
    {"PodSpec", "terminationGracePeriodSeconds", "Seconds the containers are given to stop after being asked to, before they are killed; 0 kills them at once. 30 when unset."},
    {"PodSpec", "activeDeadlineSeconds", "Seconds, counted from the pod's start on its node, after which the node agent ends the pod's containers and marks the pod failed; a positive number."},
    {"PodSpec", "dnsPolicy", "How the containers resolve names: \"ClusterFirst\" uses the cluster's DNS service first, \"ClusterFirstWithHostNet\" does the same for a pod on the host network, and \"Default\" takes the node's own resolver settings. \"ClusterFirst\" when empty."},
    {"PodSpec", "nodeSelector", "Labels the pod's node must carry, each with the given value."},
    {"PodSpec", "serviceAccountName", "The service account the pod runs as, in the pod's namespace; its credentials are what the pod's processes present to the API server."},
    {"PodSpec", "serviceAccount", "An older name of serviceAccountName, kept for old clients; it is written equal to serviceAccountName and read only when that is empty."},
    {"PodSpec", "automountServiceAccountToken", "Whether the service account's API token is mounted into the containers; when unset, the service account's own setting decides."},
    {"PodSpec", "nodeName", "NodeName is a request to schedule this pod onto a specific node. If it is non-empty, the scheduler simply schedules this pod onto that node, assuming that it fits resource requirements."},
    {"PodSpec", "hostNetwork", "Run the pod in the node's own network namespace; its container ports are then ports of the node. False when unset."},
    {"PodSpec", "hostPID", "Run the pod in the node's process ID namespace. False when unset."},
    {"PodSpec", "hostIPC", "Run the pod in the node's inter-process communication namespace. False when unset."},
    {"PodSpec", "securityContext", "Security settings that apply to every container of the pod, unless a container's own settings say otherwise."},
    {"PodSpec", "imagePullSecrets", "Secrets of the pod's namespace that hold registry credentials for pulling the pod's images."},
    {"PodSpec", "hostname", "The host name the containers see; the pod's name when empty. A DNS label."},
    {"PodSpec", "subdomain", "When set, the pod's full host name is \"<hostname>.<subdomain>.<namespace>.svc.<cluster domain>\"; a DNS label."},
    {"PodSpec", "affinity", "Rules that steer the scheduler towards or away from nodes and from other pods."},
    {"PodSpec", "schedulerName", "The scheduler that places the pod; a pod whose scheduler is not running stays unscheduled. \"default-scheduler\" when empty."},
    {"PodSpec", "tolerations", "The node taints the pod tolerates. On an existing pod, tolerations can only be added, or have their tolerationSeconds changed."},
    {"PodSpec", "hostAliases", "Extra lines for the containers' hosts file, mapping addresses to host names; used only when the pod is not on the host network."},

    {"PodSecurityContext", "", "Security settings of a pod, applied to all its containers; a container's own security context takes precedence where both set the same thing."},
    {"PodSecurityContext", "seLinuxOptions", "The SELinux label of every container; the runtime picks one when unset."},
    {"PodSecurityContext", "runAsUser", "The user ID the containers' processes run as; the image's user when unset."},
    {"PodSecurityContext", "runAsNonRoot", "Require the containers to run as a user other than root: the node agent checks the user before starting each container and refuses to start it as user 0."},
    {"PodSecurityContext", "supplementalGroups", "Group IDs added to the groups of each container's first process, beside its primary group."},
    {"PodSecurityContext", "fsGroup", "A group ID added to every container's processes; volumes that support it are made owned by this group, with the set-group-ID bit on, and readable and writable by it."},

    {"PodStatus", "", "What is known of a pod's progress; it may lag behind the real state of the node."},
    {"PodStatus", "phase", "Where the pod is in its life: \"Pending\" (accepted, not all containers started), \"Running\" (bound, all containers made, at least one running or restarting), \"Succeeded\" (all containers ended well and will not restart), \"Failed\" (all ended, at least one in failure) or \"Unknown\" (the node cannot be reached)."},
    {"PodStatus", "conditions", "The pod's current conditions, such as \"PodScheduled\", \"Initialized\" and \"Ready\"."},
    {"PodStatus", "message", "Why the pod is in its state, for people."},
    {"PodStatus", "reason", "A short reason in one word, such as \"Evicted\" or \"DeadlineExceeded\"."},
    {"PodStatus", "hostIP", "The address of the node the pod runs on; empty until then."},
    {"PodStatus", "podIP", "IP address allocated to the pod. Routable at least within the cluster. Empty if not yet allocated."},
    {"PodStatus", "startTime", "When the node agent accepted the pod, before any image was pulled."},
    {"PodStatus", "initContainerStatuses", "One status per init container, in the spec's order."},
    {"PodStatus", "containerStatuses", "One status per regular container."},
    {"PodStatus", "qosClass", "The quality-of-service class that the containers' requests and limits give the pod: \"Guaranteed\", \"Burstable\" or \"BestEffort\"; it decides which pods go first when the node runs short."},

    {"PodCondition", "", "One condition of a pod: a named aspect that holds, does not hold, or is unknown."},
    {"PodCondition", "type", "The aspect: \"PodScheduled\", \"Initialized\" or \"Ready\"."},
    {"PodCondition", "status", "\"True\", \"False\" or \"Unknown\"."},
    {"PodCondition", "lastProbeTime", "When the condition was last checked."},
    {"PodCondition", "lastTransitionTime", "When the status last changed."},
    {"PodCondition", "reason", "A short reason in one word for the last change."},
    {"PodCondition", "message", "Details of the last change, for people."},

    {"PodStatusResult", "", "A pod's status, as a node agent reports it."},
    {"PodStatusResult", "metadata", "The pod's object metadata."},
    {"PodStatusResult", "status", "The pod's status."},

    {"PodTemplateSpec", "", "The pod that a controller creates: its metadata and its spec."},
    {"PodTemplateSpec", "metadata", "The metadata of the pods made from the template, such as their labels."},
    {"PodTemplateSpec", "spec", "The spec of the pods made from the template."},

    {"PodTemplate", "", "A stored pod template that controllers and people can copy pods from."},
    {"PodTemplate", "metadata", "The template object's own metadata."},
    {"PodTemplate", "template", "The pod template."},

    {"PodTemplateList", "", "A list of pod templates."},
    {"PodTemplateList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"PodTemplateList", "items", "The pod templates."},

    {"Affinity", "", "The scheduling rules of a pod towards nodes and towards other pods."},
    {"Affinity", "nodeAffinity", "Rules on the labels of the node the pod may run on."},
    {"Affinity", "podAffinity", "Rules that place the pod in the same topology domain (such as the same node or zone) as certain other pods."},
    {"Affinity", "podAntiAffinity", "Rules that keep the pod out of the topology domains of certain other pods."},

    {"NodeAffinity", "", "Rules on the labels of the node a pod runs on."},
    {"NodeAffinity", "requiredDuringSchedulingIgnoredDuringExecution", "A node must match this selector for the pod to be placed on it; a node whose labels change later does not lose the pod."},
    {"NodeAffinity", "preferredDuringSchedulingIgnoredDuringExecution", "Weighted preferences: the scheduler adds the weight of every term a node matches and favours the nodes with the highest sum, but may still choose another node."},

    {"NodeSelector", "", "A node selector: a node matches when it matches at least one of the terms."},
    {"NodeSelector", "nodeSelectorTerms", "The terms, at least one."},

    {"NodeSelectorTerm", "", "One term of a node selector: a node matches when it meets every requirement."},
    {"NodeSelectorTerm", "matchExpressions", "The requirements on the node's labels, at least one."},

    {"NodeSelectorRequirement", "", "A requirement on one label of a node."},
    {"NodeSelectorRequirement", "key", "The label's key."},
    {"NodeSelectorRequirement", "operator", "How the label is compared: \"In\", \"NotIn\", \"Exists\", \"DoesNotExist\", \"Gt\" or \"Lt\"."},
    {"NodeSelectorRequirement", "values", "The values compared with: one or more for \"In\" and \"NotIn\", none for \"Exists\" and \"DoesNotExist\", and exactly one, read as an integer, for \"Gt\" and \"Lt\"."},

    {"PreferredSchedulingTerm", "", "A node selector term with a weight, used as a preference rather than a rule."},
    {"PreferredSchedulingTerm", "weight", "The weight of the term, from 1 to 100."},
    {"PreferredSchedulingTerm", "preference", "The node selector term."},

    {"PodAffinity", "", "Rules that place a pod near other pods: in the same topology domain as the pods a term selects."},
    {"PodAffinity", "requiredDuringSchedulingIgnoredDuringExecution", "Every term must hold for a node to be chosen; pods that stop matching later do not move the pod."},
    {"PodAffinity", "preferredDuringSchedulingIgnoredDuringExecution", "Weighted preferences: the scheduler adds the weight of every term a node meets and favours the nodes with the highest sum."},

    {"PodAntiAffinity", "", "Rules that keep a pod away from other pods: out of the topology domains of the pods a term selects."},
    {"PodAntiAffinity", "requiredDuringSchedulingIgnoredDuringExecution", "Every term must hold for a node to be chosen; pods that start matching later do not move the pod."},
    {"PodAntiAffinity", "preferredDuringSchedulingIgnoredDuringExecution", "Weighted preferences: the scheduler adds the weight of every term a node breaks and favours the nodes with the lowest sum."},

    {"PodAffinityTerm", "", "A set of pods, chosen by labels within namespaces, and the node label whose value makes up a topology domain."},
    {"PodAffinityTerm", "labelSelector", "Selects the pods by their labels."},
    {"PodAffinityTerm", "namespaces", "The namespaces the pods are looked for in; the namespace of the pod that has the term when empty."},
    {"PodAffinityTerm", "topologyKey", "The node label that defines the domain: two nodes are in the same domain when they carry this label with the same value. It is required, except in a preferred anti-affinity term while the \"AffinityInAnnotations\" feature is on."},

    {"WeightedPodAffinityTerm", "", "A pod affinity term with a weight."},
    {"WeightedPodAffinityTerm", "weight", "The weight of the term, from 1 to 100."},
    {"WeightedPodAffinityTerm", "podAffinityTerm", "The pod affinity term."},

    {"Taint", "", "A mark on a node that keeps away pods that do not tolerate it."},
    {"Taint", "key", "The taint's key, a label key."},
    {"Taint", "value", "The taint's value, a label value."},
    {"Taint", "effect", "What the taint does to pods that do not tolerate it: \"NoSchedule\" (they are not placed on the node), \"PreferNoSchedule\" (the scheduler avoids the node) or \"NoExecute\" (they are also evicted from it)."},
    {"Taint", "timeAdded", "When the taint was put on the node; kept only for \"NoExecute\" taints."},

    {"Toleration", "", "Lets a pod be placed on, or stay on, nodes with matching taints."},
    {"Toleration", "key", "The taint key the toleration matches; empty matches every key, and then the operator must be \"Exists\"."},
    {"Toleration", "operator", "How the key and value are compared: \"Exists\" (any value, and the value must be empty) or \"Equal\" (the same value); \"Equal\" when empty."},
    {"Toleration", "value", "The taint value the toleration matches, a label value."},
    {"Toleration", "effect", "The taint effect the toleration matches: \"NoSchedule\", \"PreferNoSchedule\" or \"NoExecute\"; empty matches every effect."},
    {"Toleration", "tolerationSeconds", "How long a pod stays on a node after a matching \"NoExecute\" taint appears, in seconds; only with the effect \"NoExecute\". Unset means the pod stays for good."},

    {"HostAlias", "", "One line of a pod's hosts file: an address and its host names."},
    {"HostAlias", "ip", "The address."},
    {"HostAlias", "hostnames", "The host names of the address."},

    {"Sysctl", "", "One kernel parameter set for a pod."},
    {"Sysctl", "name", "The parameter's name."},
    {"Sysctl", "value", "The parameter's value."},

    {"AvoidPods", "", "Pods that the scheduler should rather not place on a node, kept in a node annotation."},
    {"AvoidPods", "preferAvoidPods", "The entries, each naming the controller whose pods should stay away."},

    {"PreferAvoidPodsEntry", "", "One kind of pod the node would rather not run."},
    {"PreferAvoidPodsEntry", "podSignature", "Which pods the entry means."},
    {"PreferAvoidPodsEntry", "evictionTime", "When the entry was added."},
    {"PreferAvoidPodsEntry", "reason", "A short reason in one word for the entry."},
    {"PreferAvoidPodsEntry", "message", "Details of the entry, for people."},

    {"PodSignature", "", "Names a group of pods: exactly one field is set."},
    {"PodSignature", "podController", "The controller that owns the pods."},

    {"ReplicationController", "", "Keeps a given number of copies of a pod running: it creates pods from its template when too few match its selector and deletes some when there are too many."},
    {"ReplicationController", "metadata", "The controller's object metadata; its labels default to the template's labels."},
    {"ReplicationController", "spec", "How many pods to keep and what they look like."},
    {"ReplicationController", "status", "What the controller last counted; it may lag behind."},

    {"ReplicationControllerList", "", "A list of replication controllers."},
    {"ReplicationControllerList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"ReplicationControllerList", "items", "The replication controllers."},

    {"ReplicationControllerSpec", "", "The wanted state of a replication controller."},
    {"ReplicationControllerSpec", "replicas", "How many pods to keep, 0 or more; 1 when unset."},
    {"ReplicationControllerSpec", "minReadySeconds", "How long a new pod must be ready, with no container crashing, before it counts as available; 0 counts it as soon as it is ready."},
    {"ReplicationControllerSpec", "selector", "The labels that make a pod one of the controller's; the template's labels when empty, and the template's labels must match it."},
    {"ReplicationControllerSpec", "template", "The pod made when a copy is missing; its restart policy must be \"Always\"."},

    {"ReplicationControllerStatus", "", "What a replication controller last counted."},
    {"ReplicationControllerStatus", "replicas", "How many pods match the selector."},
    {"ReplicationControllerStatus", "fullyLabeledReplicas", "How many pods carry all the labels of the template."},
    {"ReplicationControllerStatus", "readyReplicas", "How many of the pods are ready."},
    {"ReplicationControllerStatus", "availableReplicas", "How many of the pods have been ready for at least minReadySeconds."},
    {"ReplicationControllerStatus", "observedGeneration", "The generation of the controller's spec that these counts reflect."},
    {"ReplicationControllerStatus", "conditions", "The controller's current conditions, such as a failure to create or delete pods."},

    {"ReplicationControllerCondition", "", "One condition of a replication controller."},
    {"ReplicationControllerCondition", "type", "The aspect, such as \"ReplicaFailure\" when pods could not be created or deleted."},
    {"ReplicationControllerCondition", "status", "\"True\", \"False\" or \"Unknown\"."},
    {"ReplicationControllerCondition", "lastTransitionTime", "When the status last changed."},
    {"ReplicationControllerCondition", "reason", "A short reason in one word for the last change."},
    {"ReplicationControllerCondition", "message", "Details of the last change, for people."},
};
// clang-format on

}  // namespace

// Returns a view of the whole table without copying a row: the span takes its length from the
// array, so a row added above is included with no count to update. The table is
// constant-initialized and lasts as long as the program, so the view never dangles and can be read
// even during static initialization of other files. Rows of one type stand together, led by the
// row whose second string is empty, which describes the type itself; Taint, for example, gives
// five rows, its own and then key, value, effect and timeAdded. Names like "metadata" recur, so
// only type and field together identify a row.
std::span<const DocRow> PodDocs() { return kPodRows; }

}  // namespace unicorv::pkg::api::v1::docs_internal
