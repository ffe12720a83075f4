// Documentation texts of the volume records.
#include "pkg/api/v1/docs_table.h"

namespace unicorv::pkg::api::v1::docs_internal {
namespace {

// clang-format off
constexpr DocRow kVolumeRows[] = {
    {"Volume", "", "A named storage area of a pod that its containers can mount; exactly one source says where the data comes from, and a volume with no source at all becomes an empty directory."},
    {"Volume", "name", "The volume's name, a DNS label unique within the pod; volume mounts refer to the volume by it."},

    {"VolumeSource", "", "Where the data of a pod volume comes from: exactly one of the members is set."},
    {"VolumeSource", "hostPath", "A file or directory of the node itself, handed to the containers as it is; meant for system agents, not for ordinary workloads."},
    {"VolumeSource", "emptyDir", "A directory the node agent creates empty when the pod starts on the node and removes when the pod leaves it."},
    {"VolumeSource", "gcePersistentDisk", "A cloud persistent disk attached to the node and mounted for the pod."},
    {"VolumeSource", "awsElasticBlockStore", "A cloud block store volume attached to the node and mounted for the pod."},
    {"VolumeSource", "gitRepo", "A directory filled with a clone of a git repository when the pod starts."},
    {"VolumeSource", "secret", "The entries of a secret of the pod's namespace, written as files."},
    {"VolumeSource", "nfs", "A directory exported by an NFS server, mounted for the pod."},
    {"VolumeSource", "iscsi", "An iSCSI disk attached to the node and mounted for the pod."},
    {"VolumeSource", "glusterfs", "A Glusterfs volume mounted for the pod."},
    {"VolumeSource", "persistentVolumeClaim", "The persistent volume bound to a claim of the pod's namespace."},
    {"VolumeSource", "rbd", "A Ceph block device image attached to the node and mounted for the pod."},
    {"VolumeSource", "flexVolume", "A volume set up by an external driver program installed on the node."},
    {"VolumeSource", "cinder", "A block storage volume of the cloud's volume service, attached to the node and mounted for the pod."},
    {"VolumeSource", "cephfs", "A CephFS file system mounted for the pod."},
    {"VolumeSource", "flocker", "A Flocker dataset mounted for the pod; needs the Flocker control service."},
    {"VolumeSource", "downwardAPI", "Files that hold facts about the pod itself, such as its labels or the resources of its containers."},
    {"VolumeSource", "fc", "A Fibre Channel disk attached to the node and mounted for the pod."},
    {"VolumeSource", "azureFile", "An Azure file share mounted for the pod."},
    {"VolumeSource", "configMap", "The entries of a config map of the pod's namespace, written as files."},
    {"VolumeSource", "vsphereVolume", "A vSphere virtual disk attached to the node and mounted for the pod."},
    {"VolumeSource", "quobyte", "A Quobyte volume mounted for the pod."},
    {"VolumeSource", "azureDisk", "An Azure data disk attached to the node and mounted for the pod."},
    {"VolumeSource", "photonPersistentDisk", "A Photon Controller persistent disk attached to the node and mounted for the pod."},
    {"VolumeSource", "projected", "One directory that gathers the files of several secrets, config maps and downward API items."},
    {"VolumeSource", "portworxVolume", "A Portworx volume attached to the node and mounted for the pod."},
    {"VolumeSource", "scaleIO", "A ScaleIO volume attached to the node and mounted for the pod."},
    {"VolumeSource", "storageos", "A StorageOS volume attached to the node and mounted for the pod."},

    {"PersistentVolumeSource", "", "Where the storage of a persistent volume lives: exactly one of the members is set."},
    {"PersistentVolumeSource", "gcePersistentDisk", "A cloud persistent disk, attached to the node of the pod that uses the volume."},
    {"PersistentVolumeSource", "awsElasticBlockStore", "A cloud block store volume, attached to the node of the pod that uses the volume."},
    {"PersistentVolumeSource", "hostPath", "A directory of the node itself; on a single node this is what the host-path provisioner hands out."},
    {"PersistentVolumeSource", "glusterfs", "A Glusterfs volume."},
    {"PersistentVolumeSource", "nfs", "A directory exported by an NFS server."},
    {"PersistentVolumeSource", "rbd", "A Ceph block device image."},
    {"PersistentVolumeSource", "quobyte", "A Quobyte volume."},
    {"PersistentVolumeSource", "iscsi", "An iSCSI disk."},
    {"PersistentVolumeSource", "flexVolume", "A volume set up by an external driver program installed on the node."},
    {"PersistentVolumeSource", "cinder", "A block storage volume of the cloud's volume service."},
    {"PersistentVolumeSource", "cephfs", "A CephFS file system."},
    {"PersistentVolumeSource", "fc", "A Fibre Channel disk."},
    {"PersistentVolumeSource", "flocker", "A Flocker dataset; needs the Flocker control service."},
    {"PersistentVolumeSource", "azureFile", "An Azure file share."},
    {"PersistentVolumeSource", "vsphereVolume", "A vSphere virtual disk."},
    {"PersistentVolumeSource", "azureDisk", "An Azure data disk."},
    {"PersistentVolumeSource", "photonPersistentDisk", "A Photon Controller persistent disk."},
    {"PersistentVolumeSource", "portworxVolume", "A Portworx volume."},
    {"PersistentVolumeSource", "scaleIO", "A ScaleIO volume."},
    {"PersistentVolumeSource", "local", "A disk, partition or directory of one particular node; pods that use it are bound to that node."},
    {"PersistentVolumeSource", "storageos", "A StorageOS volume."},

    {"HostPathVolumeSource", "", "A file or directory of the node's own file system, given to the containers as it is: nothing is mounted, and the containers see the path itself."},
    {"HostPathVolumeSource", "path", "The path of the file or directory on the node."},

    {"EmptyDirVolumeSource", "", "A scratch directory that lives exactly as long as the pod stays on its node."},
    {"EmptyDirVolumeSource", "medium", "Where the directory is kept: empty for the node's disk under the node agent's root directory, \"Memory\" for a memory-backed file system."},
    {"EmptyDirVolumeSource", "sizeLimit", "The most storage the directory may hold; empty means no limit of its own."},

    {"GCEPersistentDiskVolumeSource", "", "A cloud persistent disk; the disk must exist first, and it can be used by pods on several nodes only when mounted read-only."},
    {"GCEPersistentDiskVolumeSource", "pdName", "The disk's name in the cloud project."},
    {"GCEPersistentDiskVolumeSource", "fsType", "The file system on the disk, such as \"ext4\"; the disk is formatted with it when it has none."},
    {"GCEPersistentDiskVolumeSource", "partition", "The partition to mount; 0, the default, mounts the whole disk."},
    {"GCEPersistentDiskVolumeSource", "readOnly", "Mount the disk read-only; it must be set when a replicated pod template uses the disk on several replicas."},

    {"AWSElasticBlockStoreVolumeSource", "", "A cloud block store volume; the volume must exist first and must be in the node's zone."},
    {"AWSElasticBlockStoreVolumeSource", "volumeID", "The volume's identifier in the cloud."},
    {"AWSElasticBlockStoreVolumeSource", "fsType", "The file system on the volume, such as \"ext4\"; the volume is formatted with it when it has none."},
    {"AWSElasticBlockStoreVolumeSource", "partition", "The partition to mount; 0, the default, mounts the whole volume."},
    {"AWSElasticBlockStoreVolumeSource", "readOnly", "Mount the volume read-only."},

    {"GitRepoVolumeSource", "", "A directory that the node agent fills with a clone of a git repository before the containers start."},
    {"GitRepoVolumeSource", "repository", "The address of the repository to clone."},
    {"GitRepoVolumeSource", "revision", "The commit to check out after the clone; empty keeps what the clone checked out."},
    {"GitRepoVolumeSource", "directory", "The name of the directory the clone goes into, inside the volume; \".\" puts the repository at the volume's root, and empty clones into a subdirectory named after the repository. It must be a relative path with no \"..\" element."},

    {"KeyToPath", "", "One entry of a secret or config map written to a file of a chosen path."},
    {"KeyToPath", "key", "The key of the entry to write."},
    {"KeyToPath", "path", "The relative path of the file in the volume; it must not be absolute, hold \"..\" as a path element, nor start with \"..\"."},
    {"KeyToPath", "mode", "The permission bits of this file, from 0 to 0777; when unset, the volume's default mode applies."},

    {"SecretVolumeSource", "", "A volume whose files are the entries of a secret of the pod's namespace; the node agent refreshes the files when the secret changes."},
    {"SecretVolumeSource", "secretName", "The name of the secret."},
    {"SecretVolumeSource", "items", "Which entries to write and under which paths; when empty, every entry is written under its own key, and a listed key that the secret lacks is an error unless the volume is optional."},
    {"SecretVolumeSource", "defaultMode", "The permission bits of the files that have no mode of their own, from 0 to 0777; 0644 when unset."},
    {"SecretVolumeSource", "optional", "Whether the pod may start when the secret or a listed key is missing."},

    {"NFSVolumeSource", "", "A directory exported by an NFS server; the node must be able to mount NFS."},
    {"NFSVolumeSource", "server", "The host name or IP address of the NFS server."},
    {"NFSVolumeSource", "path", "The exported path on the server."},
    {"NFSVolumeSource", "readOnly", "Mount the export read-only."},

    {"ISCSIVolumeSource", "", "An iSCSI disk, attached to the node and then mounted; usable by several pods only read-only."},
    {"ISCSIVolumeSource", "targetPortal", "The portal of the target: an address with an optional port, the port 3260 when none is given."},
    {"ISCSIVolumeSource", "iqn", "The qualified name of the iSCSI target."},
    {"ISCSIVolumeSource", "lun", "The logical unit number of the target, from 0 to 255."},
    {"ISCSIVolumeSource", "iscsiInterface", "The iSCSI interface the node uses for the connection; \"default\" when unset."},
    {"ISCSIVolumeSource", "fsType", "The file system on the disk, such as \"ext4\"; the disk is formatted with it when it has none."},
    {"ISCSIVolumeSource", "readOnly", "Mount the disk read-only."},
    {"ISCSIVolumeSource", "portals", "More portals of the same target, each an address with an optional port (3260 when none is given)."},
    {"ISCSIVolumeSource", "chapAuthDiscovery", "Authenticate the discovery session with CHAP."},
    {"ISCSIVolumeSource", "chapAuthSession", "Authenticate the data session with CHAP."},
    {"ISCSIVolumeSource", "secretRef", "The secret that holds the CHAP user names and passwords."},

    {"GlusterfsVolumeSource", "", "A Glusterfs volume that lives as long as the Gluster cluster, not the pod."},
    {"GlusterfsVolumeSource", "endpoints", "The name of the endpoints object that lists the Gluster servers."},
    {"GlusterfsVolumeSource", "path", "The name of the Gluster volume."},
    {"GlusterfsVolumeSource", "readOnly", "Mount the volume read-only."},

    {"PersistentVolumeClaimVolumeSource", "", "A reference to a persistent volume claim of the pod's namespace: the pod gets the volume bound to that claim."},
    {"PersistentVolumeClaimVolumeSource", "claimName", "The name of the claim."},
    {"PersistentVolumeClaimVolumeSource", "readOnly", "Mount the bound volume read-only, whatever the claim allows."},

    {"RBDVolumeSource", "", "A Ceph block device image, mapped on the node and then mounted."},
    {"RBDVolumeSource", "monitors", "The addresses of the Ceph monitors; at least one."},
    {"RBDVolumeSource", "image", "The name of the image."},
    {"RBDVolumeSource", "fsType", "The file system on the image, such as \"ext4\"; the image is formatted with it when it has none."},
    {"RBDVolumeSource", "pool", "The pool that holds the image; \"rbd\" when unset."},
    {"RBDVolumeSource", "user", "The user name for Ceph; \"admin\" when unset."},
    {"RBDVolumeSource", "keyring", "The keyring file on the node for that user; \"/etc/ceph/keyring\" when unset."},
    {"RBDVolumeSource", "secretRef", "A secret holding the user's key, used instead of the keyring when set."},
    {"RBDVolumeSource", "readOnly", "Map and mount the image read-only."},

    {"FlexVolumeSource", "", "A volume that an external driver program on the node attaches and mounts."},
    {"FlexVolumeSource", "driver", "The name of the driver to call."},
    {"FlexVolumeSource", "fsType", "The file system the driver should put on the volume; the driver's own default when empty."},
    {"FlexVolumeSource", "secretRef", "A secret whose entries are passed to the driver; may be empty."},
    {"FlexVolumeSource", "readOnly", "Mount the volume read-only."},
    {"FlexVolumeSource", "options", "Further options handed to the driver unchanged."},

    {"CinderVolumeSource", "", "A block storage volume of the cloud's volume service; the volume must exist and be in the node's zone."},
    {"CinderVolumeSource", "volumeID", "The volume's identifier."},
    {"CinderVolumeSource", "fsType", "The file system on the volume, such as \"ext4\"; the volume is formatted with it when it has none."},
    {"CinderVolumeSource", "readOnly", "Mount the volume read-only."},

    {"CephFSVolumeSource", "", "A CephFS file system that lives as long as the Ceph cluster, not the pod."},
    {"CephFSVolumeSource", "monitors", "The addresses of the Ceph monitors; at least one."},
    {"CephFSVolumeSource", "path", "The path inside the file system to mount; \"/\" when empty."},
    {"CephFSVolumeSource", "user", "The user name for Ceph; \"admin\" when empty."},
    {"CephFSVolumeSource", "secretFile", "The file on the node that holds the user's key; \"/etc/ceph/\" followed by the user name and \".secret\" when empty."},
    {"CephFSVolumeSource", "secretRef", "A secret holding the user's key, used instead of the key file when set."},
    {"CephFSVolumeSource", "readOnly", "Mount the file system read-only."},

    {"FlockerVolumeSource", "", "A Flocker dataset; exactly one of the name and the UUID is given."},
    {"FlockerVolumeSource", "datasetName", "The dataset's name, kept in the dataset's metadata."},
    {"FlockerVolumeSource", "datasetUUID", "The dataset's UUID."},

    {"ObjectFieldSelector", "", "Selects one field of the pod itself."},
    {"ObjectFieldSelector", "apiVersion", "The API version in which the field path is written; \"v1\" when unset."},
    {"ObjectFieldSelector", "fieldPath", "The path of the field in that version, such as \"metadata.name\"."},

    {"ResourceFieldSelector", "", "Selects a resource amount (a limit or a request) of one container of the pod."},
    {"ResourceFieldSelector", "containerName", "The container whose resources are read; required in volumes, optional in a container's environment where it defaults to that container."},
    {"ResourceFieldSelector", "resource", "Which amount to read: \"limits.cpu\", \"limits.memory\", \"requests.cpu\" or \"requests.memory\"."},
    {"ResourceFieldSelector", "divisor", "The unit the amount is written in, the amount being divided by it and rounded up; \"1\" when unset. CPU takes \"1\" or \"1m\", memory \"1\" or one of the decimal or binary byte units."},

    {"DownwardAPIVolumeFile", "", "One file of a downward API volume and the fact about the pod it holds."},
    {"DownwardAPIVolumeFile", "path", "The relative path of the file in the volume; it must not be absolute, hold \"..\" as a path element, nor start with \"..\"."},
    {"DownwardAPIVolumeFile", "fieldRef", "A field of the pod: its name, namespace, labels or annotations. Exactly one of this and resourceFieldRef is set."},
    {"DownwardAPIVolumeFile", "resourceFieldRef", "A limit or request of one of the pod's containers."},
    {"DownwardAPIVolumeFile", "mode", "The permission bits of this file, from 0 to 0777; when unset, the volume's default mode applies."},

    {"DownwardAPIVolumeSource", "", "A volume of files that hold facts about the pod; the node agent rewrites them when the labels or annotations change."},
    {"DownwardAPIVolumeSource", "items", "The files of the volume."},
    {"DownwardAPIVolumeSource", "defaultMode", "The permission bits of the files that have no mode of their own, from 0 to 0777; 0644 when unset."},

    {"FCVolumeSource", "", "A Fibre Channel disk, attached to the node and then mounted; usable by several pods only read-only."},
    {"FCVolumeSource", "targetWWNs", "The world wide names of the target ports; at least one."},
    {"FCVolumeSource", "lun", "The logical unit number of the target."},
    {"FCVolumeSource", "fsType", "The file system on the disk, such as \"ext4\"; the disk is formatted with it when it has none."},
    {"FCVolumeSource", "readOnly", "Mount the disk read-only."},

    {"AzureFileVolumeSource", "", "An Azure file share, mounted over the network."},
    {"AzureFileVolumeSource", "secretName", "The secret of the pod's namespace that holds the storage account's name and key."},
    {"AzureFileVolumeSource", "shareName", "The name of the share."},
    {"AzureFileVolumeSource", "readOnly", "Mount the share read-only."},

    {"ConfigMapVolumeSource", "", "A volume whose files are the entries of a config map of the pod's namespace; the node agent refreshes the files when the config map changes."},
    {"ConfigMapVolumeSource", "items", "Which entries to write and under which paths; when empty, every entry is written under its own key, and a listed key that the config map lacks is an error unless the volume is optional."},
    {"ConfigMapVolumeSource", "defaultMode", "The permission bits of the files that have no mode of their own, from 0 to 0777; 0644 when unset."},
    {"ConfigMapVolumeSource", "optional", "Whether the pod may start when the config map or a listed key is missing."},

    {"VsphereVirtualDiskVolumeSource", "", "A vSphere virtual disk, attached to the node and then mounted."},
    {"VsphereVirtualDiskVolumeSource", "volumePath", "The path of the disk in the datastore."},
    {"VsphereVirtualDiskVolumeSource", "fsType", "The file system on the disk, such as \"ext4\"; the disk is formatted with it when it has none."},
    {"VsphereVirtualDiskVolumeSource", "storagePolicyName", "The name of the storage policy the disk was made under."},
    {"VsphereVirtualDiskVolumeSource", "storagePolicyID", "The identifier of that storage policy."},

    {"QuobyteVolumeSource", "", "A Quobyte volume, mounted over the network; it lives as long as the Quobyte cluster."},
    {"QuobyteVolumeSource", "registry", "One or more registry services, as host:port pairs separated by commas."},
    {"QuobyteVolumeSource", "volume", "The name of an existing Quobyte volume."},
    {"QuobyteVolumeSource", "readOnly", "Mount the volume read-only."},
    {"QuobyteVolumeSource", "user", "The user that owns the volume in Quobyte; \"root\" when empty."},
    {"QuobyteVolumeSource", "group", "The group that owns the volume in Quobyte; \"nfsnobody\" when empty."},

    {"AzureDiskVolumeSource", "", "An Azure data disk, attached to the node and then mounted."},
    {"AzureDiskVolumeSource", "diskName", "The name of the data disk in the blob storage."},
    {"AzureDiskVolumeSource", "diskURI", "The address of the data disk in the blob storage."},
    {"AzureDiskVolumeSource", "cachingMode", "The host caching of the disk: \"None\", \"ReadOnly\" or \"ReadWrite\"; \"ReadWrite\" when unset."},
    {"AzureDiskVolumeSource", "fsType", "The file system on the disk; \"ext4\" when unset."},
    {"AzureDiskVolumeSource", "readOnly", "Mount the disk read-only; false when unset."},
    {"AzureDiskVolumeSource", "kind", "How the disk is kept: \"Shared\" (several disks in one storage account), \"Dedicated\" (one disk per account) or \"Managed\"; \"Shared\" when unset."},

    {"PhotonPersistentDiskVolumeSource", "", "A Photon Controller persistent disk, attached to the node and then mounted."},
    {"PhotonPersistentDiskVolumeSource", "pdID", "The identifier of the disk."},
    {"PhotonPersistentDiskVolumeSource", "fsType", "The file system on the disk, such as \"ext4\"; the disk is formatted with it when it has none."},

    {"SecretProjection", "", "The entries of a secret of the pod's namespace as part of a projected volume."},
    {"SecretProjection", "items", "Which entries to write and under which paths; when empty, every entry is written under its own key."},
    {"SecretProjection", "optional", "Whether the pod may start when the secret or a listed key is missing."},

    {"DownwardAPIProjection", "", "Facts about the pod as part of a projected volume."},
    {"DownwardAPIProjection", "items", "The files to write, each with the field or resource it holds."},

    {"ConfigMapProjection", "", "The entries of a config map of the pod's namespace as part of a projected volume."},
    {"ConfigMapProjection", "items", "Which entries to write and under which paths; when empty, every entry is written under its own key."},
    {"ConfigMapProjection", "optional", "Whether the pod may start when the config map or a listed key is missing."},

    {"VolumeProjection", "", "One source of a projected volume: exactly one of the members is set."},
    {"VolumeProjection", "secret", "Files from a secret."},
    {"VolumeProjection", "downwardAPI", "Files holding facts about the pod."},
    {"VolumeProjection", "configMap", "Files from a config map."},

    {"ProjectedVolumeSource", "", "One directory made of the files of several sources; no two sources may write the same path."},
    {"ProjectedVolumeSource", "sources", "The sources, in order."},
    {"ProjectedVolumeSource", "defaultMode", "The permission bits of the files that have no mode of their own, from 0 to 0777; 0644 when unset."},

    {"PortworxVolumeSource", "", "A Portworx volume, attached to the node and then mounted."},
    {"PortworxVolumeSource", "volumeID", "The identifier of the volume."},
    {"PortworxVolumeSource", "fsType", "The file system on the volume, such as \"ext4\"; the volume is formatted with it when it has none."},
    {"PortworxVolumeSource", "readOnly", "Mount the volume read-only."},

    {"ScaleIOVolumeSource", "", "A ScaleIO volume, attached to the node and then mounted."},
    {"ScaleIOVolumeSource", "gateway", "The address of the ScaleIO API gateway."},
    {"ScaleIOVolumeSource", "system", "The name of the ScaleIO storage system."},
    {"ScaleIOVolumeSource", "secretRef", "The secret holding the user name and password for the gateway."},
    {"ScaleIOVolumeSource", "sslEnabled", "Talk to the gateway over TLS."},
    {"ScaleIOVolumeSource", "protectionDomain", "The protection domain of the storage; \"default\" when empty."},
    {"ScaleIOVolumeSource", "storagePool", "The storage pool of the protection domain; \"default\" when empty."},
    {"ScaleIOVolumeSource", "storageMode", "How the volume's space is reserved: \"ThickProvisioned\" or \"ThinProvisioned\"; \"ThinProvisioned\" when empty."},
    {"ScaleIOVolumeSource", "volumeName", "The name of a volume already made in the storage system."},
    {"ScaleIOVolumeSource", "fsType", "The file system on the volume; \"xfs\" when empty."},
    {"ScaleIOVolumeSource", "readOnly", "Mount the volume read-only."},

    {"LocalVolumeSource", "", "Storage attached directly to one node: a disk, a partition or a directory."},
    {"LocalVolumeSource", "path", "The absolute path of the storage on that node."},

    {"StorageOSVolumeSource", "", "A StorageOS volume, attached to the node and then mounted."},
    {"StorageOSVolumeSource", "volumeName", "The volume's name, unique within its StorageOS namespace."},
    {"StorageOSVolumeSource", "volumeNamespace", "The StorageOS namespace of the volume; the pod's namespace when empty, and \"default\" when StorageOS has no such namespace."},
    {"StorageOSVolumeSource", "fsType", "The file system on the volume, such as \"ext4\"; the volume is formatted with it when it has none."},
    {"StorageOSVolumeSource", "readOnly", "Mount the volume read-only."},
    {"StorageOSVolumeSource", "secretRef", "A secret of the pod's namespace holding the StorageOS API credentials; when empty, the defaults are tried."},

    {"StorageOSPersistentVolumeSource", "", "A StorageOS volume offered as a persistent volume."},
    {"StorageOSPersistentVolumeSource", "volumeName", "The volume's name, unique within its StorageOS namespace."},
    {"StorageOSPersistentVolumeSource", "volumeNamespace", "The StorageOS namespace of the volume; the namespace of the claim when empty, and \"default\" when StorageOS has no such namespace."},
    {"StorageOSPersistentVolumeSource", "fsType", "The file system on the volume, such as \"ext4\"; the volume is formatted with it when it has none."},
    {"StorageOSPersistentVolumeSource", "readOnly", "Mount the volume read-only."},
    {"StorageOSPersistentVolumeSource", "secretRef", "The secret holding the StorageOS API credentials; its name and namespace are read."},
};
// clang-format on

}  // namespace

// The span views the constexpr array in place, so nothing is copied and the rows stay valid for
// the whole run; its length comes from the array type, so a new row needs no count changed. The
// tests in docs_test.cc hold each row to these rules: a record and key pair appears once across
// all five tables, the key is the exact JSON name, and the text is one line that ends in a full
// stop. Members promoted from an inline record get no row here: ConfigMapVolumeSource has none for
// "name", which is documented under LocalObjectReference, so DocOf("ConfigMapVolumeSource",
// "name") is expected to be empty.
std::span<const DocRow> VolumeDocs() { return kVolumeRows; }

}  // namespace unicorv::pkg::api::v1::docs_internal
