// Field tables of the collector's records (their JSON form).
#include "pkg/corvlet/statscollector/types.h"

namespace unicorv::pkg::corvlet::statscollector {

// Short names for the tables below. F pairs a struct member with its JSON key; "omitempty" after
// the key, as in Go's JSON tags, marks a value to leave out when it is empty. Keys without the
// mark, such as has_cpu, carry no such leave. The macros are defined after the include, so they
// cannot rewrite names inside the headers.
#define F UNICORV_FIELD
// Places a nested record's keys beside the outer record's own: ContainerInfo has the reference's
// "name" next to "spec" and "stats". The two sets of keys therefore have to stay distinct.
#define INL UNICORV_INLINE

// A member added to one of these structs needs an entry in its table as well. Key styles differ
// between records, as in "totalUsageBytes" against "working_set", so copy the style of the record
// being changed.
UNICORV_RECORD(ContainerReference, F(Id, "id,omitempty"), F(Name, "name"), F(Aliases, "aliases,omitempty"),
               F(Namespace, "namespace,omitempty"), F(Labels, "labels,omitempty"))
UNICORV_RECORD(MetricSpec, F(Name, "name"), F(Type, "type"), F(Format, "format"), F(Units, "units"))
UNICORV_RECORD(MemorySpec, F(Limit, "limit,omitempty"))
UNICORV_RECORD(ContainerSpec, F(CreationTime, "creation_time,omitempty"), F(Aliases, "aliases,omitempty"),
               F(Labels, "labels,omitempty"), F(HasCpu, "has_cpu"), F(HasMemory, "has_memory"),
               F(Memory, "memory,omitempty"), F(HasNetwork, "has_network"), F(HasFilesystem, "has_filesystem"),
               F(CustomMetrics, "custom_metrics,omitempty"), F(Image, "image,omitempty"))
UNICORV_RECORD(CpuUsage, F(Total, "total"))
UNICORV_RECORD(CpuStats, F(Usage, "usage"))
UNICORV_RECORD(MemoryData, F(Pgfault, "pgfault"), F(Pgmajfault, "pgmajfault"))
UNICORV_RECORD(MemoryStats, F(Usage, "usage"), F(WorkingSet, "working_set"), F(RSS, "rss"),
               F(ContainerData, "container_data,omitempty"))
UNICORV_RECORD(InterfaceStats, F(Name, "name"), F(RxBytes, "rx_bytes"), F(RxErrors, "rx_errors"),
               F(TxBytes, "tx_bytes"), F(TxErrors, "tx_errors"))
UNICORV_RECORD(NetworkStats, F(Interfaces, "interfaces,omitempty"))
UNICORV_RECORD(FsUsage, F(TotalUsageBytes, "totalUsageBytes,omitempty"), F(BaseUsageBytes, "baseUsageBytes,omitempty"),
               F(InodeUsage, "inodeUsage,omitempty"))
UNICORV_RECORD(MetricVal, F(Timestamp, "timestamp"), F(IntValue, "int_value"), F(FloatValue, "float_value"))
UNICORV_RECORD(ContainerStats, F(Timestamp, "timestamp"), F(Cpu, "cpu,omitempty"),
               F(CpuInstUsage, "cpu_inst_usage,omitempty"), F(Memory, "memory,omitempty"),
               F(Network, "network,omitempty"), F(Filesystem, "filesystem,omitempty"),
               F(CustomMetrics, "custom_metrics,omitempty"))
UNICORV_RECORD(ContainerInfo, INL(Ref), F(Subcontainers, "subcontainers,omitempty"), F(Spec, "spec"),
               F(Stats, "stats"))
UNICORV_RECORD(MachineInfo, F(NumCores, "num_cores"), F(MemoryCapacity, "memory_capacity"),
               F(MachineID, "machine_id"), F(SystemUUID, "system_uuid"), F(BootID, "boot_id"),
               F(CloudProvider, "cloud_provider"), F(InstanceID, "instance_id"))
UNICORV_RECORD(VersionInfo, F(KernelVersion, "kernel_version"), F(ContainerOsVersion, "container_os_version"),
               F(DockerVersion, "docker_version"), F(CollectorVersion, "collector_version"))

}  // namespace unicorv::pkg::corvlet::statscollector
