// Field tables of the core records shared by the internal and the v1 form,
// and of the internal-only records.
#include "pkg/api/types.h"

namespace unicorv::pkg::api {

// One table entry: the C++ member, then its serialized key with an optional ",omitempty", which
// drops an empty value such as false, 0 or "" on output. Without it the key stays, so a controller
// scaled to zero still writes "replicas":0. The key need not follow the member's name:
// LastTerminationState is "lastState", and DaemonEndpoint's "Port" has a capital. Patch("merge",
// k) marks a list whose elements are matched by k, which must be a serialized key of the element
// record, as "containerPort" is for Ports and "ip" is for HostAliases. Both short names are
// undefined at the end.
#define F UNICORV_FIELD
// An embedded record that gets no key of its own: its fields appear beside those of the outer
// record. A Volume named "v" with an empty directory source is thus {"name":"v","emptyDir":{}},
// and a kind that embeds TypeMeta has "kind" and "apiVersion" at its top level. Keys of the
// embedded record must therefore not clash with those of the outer one. Embedded records other
// than TypeMeta also carry Proto(n), where n equals the entry's place in its table counted from 1:
// 1 for Handler in Probe, 2 for VolumeSource in Volume, which follows Name.
#define INL UNICORV_INLINE

// Every key here is optional, so a reference holding only a kind and a name is written as
// {"kind":"Pod","name":"p"}. As in all these tables, the strings are the external contract:
// changing one changes how existing serialized objects are read, while a C++ member can be renamed
// together with its entry without touching the data. Records that embed TypeMeta, such as Pod,
// name their own kind; those without it, such as this one or PodTemplateSpec, do not inline that
// type information.
UNICORV_RECORD(ObjectReference,
    F(Kind, "kind,omitempty"),
    F(Namespace, "namespace,omitempty"),
    F(Name, "name,omitempty"),
    F(UID, "uid,omitempty"),
    F(APIVersion, "apiVersion,omitempty"),
    F(ResourceVersion, "resourceVersion,omitempty"),
    F(FieldPath, "fieldPath,omitempty"))
UNICORV_RECORD(LocalObjectReference, F(Name, "name,omitempty"))
UNICORV_RECORD(SerializedReference, INL(TypeMeta), F(Reference, "reference,omitempty"))

UNICORV_RECORD(HostPathVolumeSource, F(Path, "path"))
UNICORV_RECORD(EmptyDirVolumeSource, F(Medium, "medium,omitempty"), F(SizeLimit, "sizeLimit,omitempty"))
UNICORV_RECORD(GCEPersistentDiskVolumeSource,
    F(PDName, "pdName"), F(FSType, "fsType,omitempty"), F(Partition, "partition,omitempty"),
    F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(AWSElasticBlockStoreVolumeSource,
    F(VolumeID, "volumeID"), F(FSType, "fsType,omitempty"), F(Partition, "partition,omitempty"),
    F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(GitRepoVolumeSource,
    F(Repository, "repository"), F(Revision, "revision,omitempty"), F(Directory, "directory,omitempty"))
UNICORV_RECORD(KeyToPath, F(Key, "key"), F(Path, "path"), F(Mode, "mode,omitempty"))
UNICORV_RECORD(SecretVolumeSource,
    F(SecretName, "secretName,omitempty"), F(Items, "items,omitempty"), F(DefaultMode, "defaultMode,omitempty"),
    F(Optional, "optional,omitempty"))
UNICORV_RECORD(NFSVolumeSource, F(Server, "server"), F(Path, "path"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(ISCSIVolumeSource,
    F(TargetPortal, "targetPortal"), F(IQN, "iqn"), F(Lun, "lun"), F(ISCSIInterface, "iscsiInterface,omitempty"),
    F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"), F(Portals, "portals,omitempty"),
    F(DiscoveryCHAPAuth, "chapAuthDiscovery,omitempty"), F(SessionCHAPAuth, "chapAuthSession,omitempty"),
    F(SecretRef, "secretRef,omitempty"))
UNICORV_RECORD(GlusterfsVolumeSource,
    F(EndpointsName, "endpoints"), F(Path, "path"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(PersistentVolumeClaimVolumeSource, F(ClaimName, "claimName"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(RBDVolumeSource,
    F(CephMonitors, "monitors"), F(RBDImage, "image"), F(FSType, "fsType,omitempty"), F(RBDPool, "pool,omitempty"),
    F(RadosUser, "user,omitempty"), F(Keyring, "keyring,omitempty"), F(SecretRef, "secretRef,omitempty"),
    F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(FlexVolumeSource,
    F(Driver, "driver"), F(FSType, "fsType,omitempty"), F(SecretRef, "secretRef,omitempty"),
    F(ReadOnly, "readOnly,omitempty"), F(Options, "options,omitempty"))
UNICORV_RECORD(CinderVolumeSource,
    F(VolumeID, "volumeID"), F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(CephFSVolumeSource,
    F(Monitors, "monitors"), F(Path, "path,omitempty"), F(User, "user,omitempty"),
    F(SecretFile, "secretFile,omitempty"), F(SecretRef, "secretRef,omitempty"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(FlockerVolumeSource, F(DatasetName, "datasetName,omitempty"), F(DatasetUUID, "datasetUUID,omitempty"))
UNICORV_RECORD(ObjectFieldSelector, F(APIVersion, "apiVersion,omitempty"), F(FieldPath, "fieldPath"))
UNICORV_RECORD(ResourceFieldSelector,
    F(ContainerName, "containerName,omitempty"), F(Resource, "resource"), F(Divisor, "divisor,omitempty"))
UNICORV_RECORD(DownwardAPIVolumeFile,
    F(Path, "path"), F(FieldRef, "fieldRef,omitempty"), F(ResourceFieldRef, "resourceFieldRef,omitempty"),
    F(Mode, "mode,omitempty"))
UNICORV_RECORD(DownwardAPIVolumeSource, F(Items, "items,omitempty"), F(DefaultMode, "defaultMode,omitempty"))
UNICORV_RECORD(FCVolumeSource,
    F(TargetWWNs, "targetWWNs"), F(Lun, "lun"), F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(AzureFileVolumeSource,
    F(SecretName, "secretName"), F(ShareName, "shareName"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(ConfigMapVolumeSource,
    INL(LocalObjectReference).Proto(1), F(Items, "items,omitempty"), F(DefaultMode, "defaultMode,omitempty"),
    F(Optional, "optional,omitempty"))
UNICORV_RECORD(VsphereVirtualDiskVolumeSource,
    F(VolumePath, "volumePath"), F(FSType, "fsType,omitempty"), F(StoragePolicyName, "storagePolicyName,omitempty"),
    F(StoragePolicyID, "storagePolicyID,omitempty"))
UNICORV_RECORD(QuobyteVolumeSource,
    F(Registry, "registry"), F(Volume, "volume"), F(ReadOnly, "readOnly,omitempty"), F(User, "user,omitempty"),
    F(Group, "group,omitempty"))
UNICORV_RECORD(AzureDiskVolumeSource,
    F(DiskName, "diskName"), F(DataDiskURI, "diskURI"), F(CachingMode, "cachingMode,omitempty"),
    F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"), F(Kind, "kind,omitempty"))
UNICORV_RECORD(PhotonPersistentDiskVolumeSource, F(PdID, "pdID"), F(FSType, "fsType,omitempty"))
UNICORV_RECORD(SecretProjection,
    INL(LocalObjectReference).Proto(1), F(Items, "items,omitempty"), F(Optional, "optional,omitempty"))
UNICORV_RECORD(DownwardAPIProjection, F(Items, "items,omitempty"))
UNICORV_RECORD(ConfigMapProjection,
    INL(LocalObjectReference).Proto(1), F(Items, "items,omitempty"), F(Optional, "optional,omitempty"))
UNICORV_RECORD(VolumeProjection,
    F(Secret, "secret,omitempty"), F(DownwardAPI, "downwardAPI,omitempty"), F(ConfigMap, "configMap,omitempty"))
UNICORV_RECORD(ProjectedVolumeSource, F(Sources, "sources"), F(DefaultMode, "defaultMode,omitempty"))
UNICORV_RECORD(PortworxVolumeSource,
    F(VolumeID, "volumeID"), F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(ScaleIOVolumeSource,
    F(Gateway, "gateway"), F(System, "system"), F(SecretRef, "secretRef"), F(SSLEnabled, "sslEnabled,omitempty"),
    F(ProtectionDomain, "protectionDomain,omitempty"), F(StoragePool, "storagePool,omitempty"),
    F(StorageMode, "storageMode,omitempty"), F(VolumeName, "volumeName,omitempty"), F(FSType, "fsType,omitempty"),
    F(ReadOnly, "readOnly,omitempty"))
UNICORV_RECORD(LocalVolumeSource, F(Path, "path"))
UNICORV_RECORD(StorageOSVolumeSource,
    F(VolumeName, "volumeName,omitempty"), F(VolumeNamespace, "volumeNamespace,omitempty"),
    F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"), F(SecretRef, "secretRef,omitempty"))
UNICORV_RECORD(StorageOSPersistentVolumeSource,
    F(VolumeName, "volumeName,omitempty"), F(VolumeNamespace, "volumeNamespace,omitempty"),
    F(FSType, "fsType,omitempty"), F(ReadOnly, "readOnly,omitempty"), F(SecretRef, "secretRef,omitempty"))
UNICORV_RECORD(VolumeSource,
    F(HostPath, "hostPath,omitempty"), F(EmptyDir, "emptyDir,omitempty"),
    F(GCEPersistentDisk, "gcePersistentDisk,omitempty"), F(AWSElasticBlockStore, "awsElasticBlockStore,omitempty"),
    F(GitRepo, "gitRepo,omitempty"), F(Secret, "secret,omitempty"), F(NFS, "nfs,omitempty"),
    F(ISCSI, "iscsi,omitempty"), F(Glusterfs, "glusterfs,omitempty"),
    F(PersistentVolumeClaim, "persistentVolumeClaim,omitempty"), F(RBD, "rbd,omitempty"),
    F(FlexVolume, "flexVolume,omitempty"), F(Cinder, "cinder,omitempty"), F(CephFS, "cephfs,omitempty"),
    F(Flocker, "flocker,omitempty"), F(DownwardAPI, "downwardAPI,omitempty"), F(FC, "fc,omitempty"),
    F(AzureFile, "azureFile,omitempty"), F(ConfigMap, "configMap,omitempty"),
    F(VsphereVolume, "vsphereVolume,omitempty"), F(Quobyte, "quobyte,omitempty"),
    F(AzureDisk, "azureDisk,omitempty"), F(PhotonPersistentDisk, "photonPersistentDisk,omitempty"),
    F(Projected, "projected,omitempty"), F(PortworxVolume, "portworxVolume,omitempty"),
    F(ScaleIO, "scaleIO,omitempty"), F(StorageOS, "storageos,omitempty"))
UNICORV_RECORD(PersistentVolumeSource,
    F(GCEPersistentDisk, "gcePersistentDisk,omitempty"), F(AWSElasticBlockStore, "awsElasticBlockStore,omitempty"),
    F(HostPath, "hostPath,omitempty"), F(Glusterfs, "glusterfs,omitempty"), F(NFS, "nfs,omitempty"),
    F(RBD, "rbd,omitempty"), F(Quobyte, "quobyte,omitempty"), F(ISCSI, "iscsi,omitempty"),
    F(FlexVolume, "flexVolume,omitempty"), F(Cinder, "cinder,omitempty"), F(CephFS, "cephfs,omitempty"),
    F(FC, "fc,omitempty"), F(Flocker, "flocker,omitempty"), F(AzureFile, "azureFile,omitempty"),
    F(VsphereVolume, "vsphereVolume,omitempty"), F(AzureDisk, "azureDisk,omitempty"),
    F(PhotonPersistentDisk, "photonPersistentDisk,omitempty"), F(PortworxVolume, "portworxVolume,omitempty"),
    F(ScaleIO, "scaleIO,omitempty"), F(Local, "local,omitempty"), F(StorageOS, "storageos,omitempty"))
UNICORV_RECORD(Volume, F(Name, "name"), INL(VolumeSource).Proto(2))

UNICORV_RECORD(ContainerPort,
    F(Name, "name,omitempty"), F(HostPort, "hostPort,omitempty"), F(ContainerPort, "containerPort"),
    F(Protocol, "protocol,omitempty"), F(HostIP, "hostIP,omitempty"))
UNICORV_RECORD(ConfigMapKeySelector,
    INL(LocalObjectReference).Proto(1), F(Key, "key"), F(Optional, "optional,omitempty"))
UNICORV_RECORD(SecretKeySelector,
    INL(LocalObjectReference).Proto(1), F(Key, "key"), F(Optional, "optional,omitempty"))
UNICORV_RECORD(EnvVarSource,
    F(FieldRef, "fieldRef,omitempty"), F(ResourceFieldRef, "resourceFieldRef,omitempty"),
    F(ConfigMapKeyRef, "configMapKeyRef,omitempty"), F(SecretKeyRef, "secretKeyRef,omitempty"))
UNICORV_RECORD(EnvVar, F(Name, "name"), F(Value, "value,omitempty"), F(ValueFrom, "valueFrom,omitempty"))
UNICORV_RECORD(ConfigMapEnvSource, INL(LocalObjectReference).Proto(1), F(Optional, "optional,omitempty"))
UNICORV_RECORD(SecretEnvSource, INL(LocalObjectReference).Proto(1), F(Optional, "optional,omitempty"))
UNICORV_RECORD(EnvFromSource,
    F(Prefix, "prefix,omitempty"), F(ConfigMapRef, "configMapRef,omitempty"), F(SecretRef, "secretRef,omitempty"))
UNICORV_RECORD(ResourceRequirements, F(Limits, "limits,omitempty"), F(Requests, "requests,omitempty"))
UNICORV_RECORD(VolumeMount,
    F(Name, "name"), F(ReadOnly, "readOnly,omitempty"), F(MountPath, "mountPath"), F(SubPath, "subPath,omitempty"))
UNICORV_RECORD(ExecAction, F(Command, "command,omitempty"))
UNICORV_RECORD(HTTPHeader, F(Name, "name"), F(Value, "value"))
UNICORV_RECORD(HTTPGetAction,
    F(Path, "path,omitempty"), F(Port, "port"), F(Host, "host,omitempty"), F(Scheme, "scheme,omitempty"),
    F(HTTPHeaders, "httpHeaders,omitempty"))
UNICORV_RECORD(TCPSocketAction, F(Port, "port"), F(Host, "host,omitempty"))
UNICORV_RECORD(Handler, F(Exec, "exec,omitempty"), F(HTTPGet, "httpGet,omitempty"), F(TCPSocket, "tcpSocket,omitempty"))
UNICORV_RECORD(Probe,
    INL(Handler).Proto(1), F(InitialDelaySeconds, "initialDelaySeconds,omitempty"),
    F(TimeoutSeconds, "timeoutSeconds,omitempty"), F(PeriodSeconds, "periodSeconds,omitempty"),
    F(SuccessThreshold, "successThreshold,omitempty"), F(FailureThreshold, "failureThreshold,omitempty"))
UNICORV_RECORD(Lifecycle, F(PostStart, "postStart,omitempty"), F(PreStop, "preStop,omitempty"))
UNICORV_RECORD(Capabilities, F(Add, "add,omitempty"), F(Drop, "drop,omitempty"))
UNICORV_RECORD(SELinuxOptions,
    F(User, "user,omitempty"), F(Role, "role,omitempty"), F(Type, "type,omitempty"), F(Level, "level,omitempty"))
UNICORV_RECORD(SecurityContext,
    F(Capabilities, "capabilities,omitempty"), F(Privileged, "privileged,omitempty"),
    F(SELinuxOptions, "seLinuxOptions,omitempty"), F(RunAsUser, "runAsUser,omitempty"),
    F(RunAsNonRoot, "runAsNonRoot,omitempty"), F(ReadOnlyRootFilesystem, "readOnlyRootFilesystem,omitempty"))
UNICORV_RECORD(Container,
    F(Name, "name"), F(Image, "image,omitempty"), F(Command, "command,omitempty"), F(Args, "args,omitempty"),
    F(WorkingDir, "workingDir,omitempty"), F(Ports, "ports,omitempty").Patch("merge", "containerPort"),
    F(EnvFrom, "envFrom,omitempty"), F(Env, "env,omitempty").Patch("merge", "name"),
    F(Resources, "resources,omitempty"), F(VolumeMounts, "volumeMounts,omitempty").Patch("merge", "mountPath"),
    F(LivenessProbe, "livenessProbe,omitempty"), F(ReadinessProbe, "readinessProbe,omitempty"),
    F(Lifecycle, "lifecycle,omitempty"), F(TerminationMessagePath, "terminationMessagePath,omitempty"),
    F(TerminationMessagePolicy, "terminationMessagePolicy,omitempty"),
    F(ImagePullPolicy, "imagePullPolicy,omitempty"), F(SecurityContext, "securityContext,omitempty"),
    F(Stdin, "stdin,omitempty"), F(StdinOnce, "stdinOnce,omitempty"), F(TTY, "tty,omitempty"))

UNICORV_RECORD(NodeSelectorRequirement, F(Key, "key"), F(Operator, "operator"), F(Values, "values,omitempty"))
UNICORV_RECORD(NodeSelectorTerm, F(MatchExpressions, "matchExpressions"))
UNICORV_RECORD(NodeSelector, F(NodeSelectorTerms, "nodeSelectorTerms"))
UNICORV_RECORD(PreferredSchedulingTerm, F(Weight, "weight"), F(Preference, "preference"))
UNICORV_RECORD(NodeAffinity,
    F(RequiredDuringSchedulingIgnoredDuringExecution, "requiredDuringSchedulingIgnoredDuringExecution,omitempty"),
    F(PreferredDuringSchedulingIgnoredDuringExecution, "preferredDuringSchedulingIgnoredDuringExecution,omitempty"))
UNICORV_RECORD(PodAffinityTerm,
    F(LabelSelector, "labelSelector,omitempty"), F(Namespaces, "namespaces,omitempty"),
    F(TopologyKey, "topologyKey,omitempty"))
UNICORV_RECORD(WeightedPodAffinityTerm, F(Weight, "weight"), F(PodAffinityTerm, "podAffinityTerm"))
UNICORV_RECORD(PodAffinity,
    F(RequiredDuringSchedulingIgnoredDuringExecution, "requiredDuringSchedulingIgnoredDuringExecution,omitempty"),
    F(PreferredDuringSchedulingIgnoredDuringExecution, "preferredDuringSchedulingIgnoredDuringExecution,omitempty"))
UNICORV_RECORD(PodAntiAffinity,
    F(RequiredDuringSchedulingIgnoredDuringExecution, "requiredDuringSchedulingIgnoredDuringExecution,omitempty"),
    F(PreferredDuringSchedulingIgnoredDuringExecution, "preferredDuringSchedulingIgnoredDuringExecution,omitempty"))
UNICORV_RECORD(Affinity,
    F(NodeAffinity, "nodeAffinity,omitempty"), F(PodAffinity, "podAffinity,omitempty"),
    F(PodAntiAffinity, "podAntiAffinity,omitempty"))
UNICORV_RECORD(Taint,
    F(Key, "key"), F(Value, "value,omitempty"), F(Effect, "effect"), F(TimeAdded, "timeAdded,omitempty"))
UNICORV_RECORD(Toleration,
    F(Key, "key,omitempty"), F(Operator, "operator,omitempty"), F(Value, "value,omitempty"),
    F(Effect, "effect,omitempty"), F(TolerationSeconds, "tolerationSeconds,omitempty"))
UNICORV_RECORD(HostAlias, F(IP, "ip,omitempty"), F(Hostnames, "hostnames,omitempty"))
UNICORV_RECORD(Sysctl, F(Name, "name"), F(Value, "value"))
UNICORV_RECORD(PodSignature, F(PodController, "podController,omitempty"))
UNICORV_RECORD(PreferAvoidPodsEntry,
    F(PodSignature, "podSignature"), F(EvictionTime, "evictionTime,omitempty"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"))
UNICORV_RECORD(AvoidPods, F(PreferAvoidPods, "preferAvoidPods,omitempty"))

UNICORV_RECORD(PodCondition,
    F(Type, "type"), F(Status, "status"), F(LastProbeTime, "lastProbeTime,omitempty"),
    F(LastTransitionTime, "lastTransitionTime,omitempty"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"))
UNICORV_RECORD(ContainerStateWaiting, F(Reason, "reason,omitempty"), F(Message, "message,omitempty"))
UNICORV_RECORD(ContainerStateRunning, F(StartedAt, "startedAt,omitempty"))
UNICORV_RECORD(ContainerStateTerminated,
    F(ExitCode, "exitCode"), F(Signal, "signal,omitempty"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"), F(StartedAt, "startedAt,omitempty"), F(FinishedAt, "finishedAt,omitempty"),
    F(ContainerID, "containerID,omitempty"))
UNICORV_RECORD(ContainerState,
    F(Waiting, "waiting,omitempty"), F(Running, "running,omitempty"), F(Terminated, "terminated,omitempty"))
UNICORV_RECORD(ContainerStatus,
    F(Name, "name"), F(State, "state,omitempty"), F(LastTerminationState, "lastState,omitempty"), F(Ready, "ready"),
    F(RestartCount, "restartCount"), F(Image, "image"), F(ImageID, "imageID"),
    F(ContainerID, "containerID,omitempty"))
UNICORV_RECORD(PodStatus,
    F(Phase, "phase,omitempty"), F(Conditions, "conditions,omitempty").Patch("merge", "type"),
    F(Message, "message,omitempty"), F(Reason, "reason,omitempty"), F(HostIP, "hostIP,omitempty"),
    F(PodIP, "podIP,omitempty"), F(StartTime, "startTime,omitempty"),
    F(InitContainerStatuses, "initContainerStatuses,omitempty"),
    F(ContainerStatuses, "containerStatuses,omitempty"), F(QOSClass, "qosClass,omitempty"))
UNICORV_RECORD(PodStatusResult, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Status, "status,omitempty"))

// Internal-only records.
UNICORV_RECORD(PodSecurityContext,
    F(HostNetwork, "hostNetwork,omitempty"), F(HostPID, "hostPID,omitempty"), F(HostIPC, "hostIPC,omitempty"),
    F(SELinuxOptions, "seLinuxOptions,omitempty"), F(RunAsUser, "runAsUser,omitempty"),
    F(RunAsNonRoot, "runAsNonRoot,omitempty"), F(SupplementalGroups, "supplementalGroups,omitempty"),
    F(FSGroup, "fsGroup,omitempty"))
UNICORV_RECORD(PodSpec,
    F(Volumes, "volumes,omitempty").Patch("merge", "name"), F(InitContainers, "initContainers,omitempty"),
    F(Containers, "containers").Patch("merge", "name"), F(RestartPolicy, "restartPolicy,omitempty"),
    F(TerminationGracePeriodSeconds, "terminationGracePeriodSeconds,omitempty"),
    F(ActiveDeadlineSeconds, "activeDeadlineSeconds,omitempty"), F(DNSPolicy, "dnsPolicy,omitempty"),
    F(NodeSelector, "nodeSelector,omitempty"), F(ServiceAccountName, "serviceAccountName,omitempty"),
    F(AutomountServiceAccountToken, "automountServiceAccountToken,omitempty"), F(NodeName, "nodeName,omitempty"),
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
    F(Replicas, "replicas"), F(MinReadySeconds, "minReadySeconds,omitempty"), F(Selector, "selector,omitempty"),
    F(Template, "template,omitempty"))
UNICORV_RECORD(ReplicationControllerCondition,
    F(Type, "type"), F(Status, "status"), F(LastTransitionTime, "lastTransitionTime,omitempty"),
    F(Reason, "reason,omitempty"), F(Message, "message,omitempty"))
UNICORV_RECORD(ReplicationControllerStatus,
    F(Replicas, "replicas"), F(FullyLabeledReplicas, "fullyLabeledReplicas,omitempty"),
    F(ReadyReplicas, "readyReplicas,omitempty"), F(AvailableReplicas, "availableReplicas,omitempty"),
    F(ObservedGeneration, "observedGeneration,omitempty"),
    F(Conditions, "conditions,omitempty").Patch("merge", "type"))
UNICORV_RECORD(ReplicationController, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ReplicationControllerList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(ServicePort,
    F(Name, "name,omitempty"), F(Protocol, "protocol,omitempty"), F(Port, "port"),
    F(TargetPort, "targetPort,omitempty"), F(NodePort, "nodePort,omitempty"))
UNICORV_RECORD(ServiceSpec,
    F(Ports, "ports,omitempty").Patch("merge", "port"), F(Selector, "selector,omitempty"),
    F(ClusterIP, "clusterIP,omitempty"), F(Type, "type,omitempty"), F(ExternalIPs, "externalIPs,omitempty"),
    F(SessionAffinity, "sessionAffinity,omitempty"), F(LoadBalancerIP, "loadBalancerIP,omitempty"),
    F(LoadBalancerSourceRanges, "loadBalancerSourceRanges,omitempty"), F(ExternalName, "externalName,omitempty"),
    F(ExternalTrafficPolicy, "externalTrafficPolicy,omitempty"),
    F(HealthCheckNodePort, "healthCheckNodePort,omitempty"))
UNICORV_RECORD(LoadBalancerIngress, F(IP, "ip,omitempty"), F(Hostname, "hostname,omitempty"))
UNICORV_RECORD(LoadBalancerStatus, F(Ingress, "ingress,omitempty"))
UNICORV_RECORD(ServiceStatus, F(LoadBalancer, "loadBalancer,omitempty"))
UNICORV_RECORD(Service, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ServiceList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(EndpointAddress,
    F(IP, "ip"), F(Hostname, "hostname,omitempty"), F(NodeName, "nodeName,omitempty"),
    F(TargetRef, "targetRef,omitempty"))
UNICORV_RECORD(EndpointPort, F(Name, "name,omitempty"), F(Port, "port"), F(Protocol, "protocol,omitempty"))
UNICORV_RECORD(EndpointSubset,
    F(Addresses, "addresses,omitempty"), F(NotReadyAddresses, "notReadyAddresses,omitempty"),
    F(Ports, "ports,omitempty"))
UNICORV_RECORD(Endpoints, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Subsets, "subsets"))
UNICORV_RECORD(EndpointsList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(NodeSpec,
    F(PodCIDR, "podCIDR,omitempty"), F(ExternalID, "externalID,omitempty"), F(ProviderID, "providerID,omitempty"),
    F(Unschedulable, "unschedulable,omitempty"), F(Taints, "taints,omitempty"))
UNICORV_RECORD(NodeCondition,
    F(Type, "type"), F(Status, "status"), F(LastHeartbeatTime, "lastHeartbeatTime,omitempty"),
    F(LastTransitionTime, "lastTransitionTime,omitempty"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"))
UNICORV_RECORD(NodeAddress, F(Type, "type"), F(Address, "address"))
UNICORV_RECORD(DaemonEndpoint, F(Port, "Port"))
UNICORV_RECORD(NodeDaemonEndpoints, F(CorvletEndpoint, "corvletEndpoint,omitempty"))
UNICORV_RECORD(NodeSystemInfo,
    F(MachineID, "machineID"), F(SystemUUID, "systemUUID"), F(BootID, "bootID"), F(KernelVersion, "kernelVersion"),
    F(OSImage, "osImage"), F(ContainerRuntimeVersion, "containerRuntimeVersion"),
    F(CorvletVersion, "corvletVersion"), F(CorvProxyVersion, "corvProxyVersion"),
    F(OperatingSystem, "operatingSystem"), F(Architecture, "architecture"))
UNICORV_RECORD(ContainerImage, F(Names, "names"), F(SizeBytes, "sizeBytes,omitempty"))
UNICORV_RECORD(AttachedVolume, F(Name, "name"), F(DevicePath, "devicePath"))
UNICORV_RECORD(NodeStatus,
    F(Capacity, "capacity,omitempty"), F(Allocatable, "allocatable,omitempty"), F(Phase, "phase,omitempty"),
    F(Conditions, "conditions,omitempty").Patch("merge", "type"),
    F(Addresses, "addresses,omitempty").Patch("merge", "type"), F(DaemonEndpoints, "daemonEndpoints,omitempty"),
    F(NodeInfo, "nodeInfo,omitempty"), F(Images, "images,omitempty"), F(VolumesInUse, "volumesInUse,omitempty"),
    F(VolumesAttached, "volumesAttached,omitempty"))
UNICORV_RECORD(Node, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(NodeList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(NodeResources, F(Capacity, "capacity,omitempty"))

UNICORV_RECORD(NamespaceSpec, F(Finalizers, "finalizers,omitempty"))
UNICORV_RECORD(NamespaceStatus, F(Phase, "phase,omitempty"))
UNICORV_RECORD(Namespace, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(NamespaceList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(Binding, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Target, "target"))
UNICORV_RECORD(EventSource, F(Component, "component,omitempty"), F(Host, "host,omitempty"))
UNICORV_RECORD(Event,
    INL(TypeMeta), F(ObjectMeta, "metadata"), F(InvolvedObject, "involvedObject"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"), F(Source, "source,omitempty"), F(FirstTimestamp, "firstTimestamp,omitempty"),
    F(LastTimestamp, "lastTimestamp,omitempty"), F(Count, "count,omitempty"), F(Type, "type,omitempty"))
UNICORV_RECORD(EventList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(List, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(LimitRangeItem,
    F(Type, "type,omitempty"), F(Max, "max,omitempty"), F(Min, "min,omitempty"), F(Default, "default,omitempty"),
    F(DefaultRequest, "defaultRequest,omitempty"), F(MaxLimitRequestRatio, "maxLimitRequestRatio,omitempty"))
UNICORV_RECORD(LimitRangeSpec, F(Limits, "limits"))
UNICORV_RECORD(LimitRange, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"))
UNICORV_RECORD(LimitRangeList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ResourceQuotaSpec, F(Hard, "hard,omitempty"), F(Scopes, "scopes,omitempty"))
UNICORV_RECORD(ResourceQuotaStatus, F(Hard, "hard,omitempty"), F(Used, "used,omitempty"))
UNICORV_RECORD(ResourceQuota, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ResourceQuotaList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(Secret, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Data, "data,omitempty"),
    F(Type, "type,omitempty"))
UNICORV_RECORD(SecretList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ConfigMap, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Data, "data,omitempty"))
UNICORV_RECORD(ConfigMapList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(ServiceAccount,
    INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Secrets, "secrets,omitempty").Patch("merge", "name"),
    F(ImagePullSecrets, "imagePullSecrets,omitempty"),
    F(AutomountServiceAccountToken, "automountServiceAccountToken,omitempty"))
UNICORV_RECORD(ServiceAccountList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(PersistentVolumeSpec,
    F(Capacity, "capacity,omitempty"), INL(PersistentVolumeSource).Proto(2), F(AccessModes, "accessModes,omitempty"),
    F(ClaimRef, "claimRef,omitempty"), F(PersistentVolumeReclaimPolicy, "persistentVolumeReclaimPolicy,omitempty"),
    F(StorageClassName, "storageClassName,omitempty"))
UNICORV_RECORD(PersistentVolumeStatus,
    F(Phase, "phase,omitempty"), F(Message, "message,omitempty"), F(Reason, "reason,omitempty"))
UNICORV_RECORD(PersistentVolume, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(PersistentVolumeList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(PersistentVolumeClaimSpec,
    F(AccessModes, "accessModes,omitempty"), F(Selector, "selector,omitempty"), F(Resources, "resources,omitempty"),
    F(VolumeName, "volumeName,omitempty"), F(StorageClassName, "storageClassName,omitempty"))
UNICORV_RECORD(PersistentVolumeClaimStatus,
    F(Phase, "phase,omitempty"), F(AccessModes, "accessModes,omitempty"), F(Capacity, "capacity,omitempty"))
UNICORV_RECORD(PersistentVolumeClaim, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(PersistentVolumeClaimList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

UNICORV_RECORD(PodLogOptions,
    INL(TypeMeta), F(Container, "container,omitempty"), F(Follow, "follow,omitempty"),
    F(Previous, "previous,omitempty"), F(SinceSeconds, "sinceSeconds,omitempty"),
    F(SinceTime, "sinceTime,omitempty"), F(Timestamps, "timestamps,omitempty"),
    F(TailLines, "tailLines,omitempty"), F(LimitBytes, "limitBytes,omitempty"))
UNICORV_RECORD(PodAttachOptions,
    INL(TypeMeta), F(Stdin, "stdin,omitempty"), F(Stdout, "stdout,omitempty"), F(Stderr, "stderr,omitempty"),
    F(TTY, "tty,omitempty"), F(Container, "container,omitempty"))
UNICORV_RECORD(PodExecOptions,
    INL(TypeMeta), F(Stdin, "stdin,omitempty"), F(Stdout, "stdout,omitempty"), F(Stderr, "stderr,omitempty"),
    F(TTY, "tty,omitempty"), F(Container, "container,omitempty"), F(Command, "command"))
UNICORV_RECORD(PodPortForwardOptions, INL(TypeMeta), F(Ports, "ports,omitempty"))
UNICORV_RECORD(PodProxyOptions, INL(TypeMeta), F(Path, "path,omitempty"))
UNICORV_RECORD(NodeProxyOptions, INL(TypeMeta), F(Path, "path,omitempty"))
UNICORV_RECORD(ServiceProxyOptions, INL(TypeMeta), F(Path, "path,omitempty"))

UNICORV_RECORD(ComponentCondition,
    F(Type, "type"), F(Status, "status"), F(Message, "message,omitempty"), F(Error, "error,omitempty"))
UNICORV_RECORD(ComponentStatus, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(Conditions, "conditions,omitempty").Patch("merge", "type"))
UNICORV_RECORD(ComponentStatusList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(RangeAllocation, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Range, "range"),
    F(Data, "data"))

#undef F
#undef INL

}  // namespace unicorv::pkg::api
