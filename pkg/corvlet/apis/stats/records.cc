// Field tables of the summary records (their JSON form).
#include "pkg/corvlet/apis/stats/types.h"

namespace unicorv::pkg::corvlet::stats {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

UNICORV_RECORD(CPUStats, F(Time, "time"), F(UsageNanoCores, "usageNanoCores,omitempty"),
               F(UsageCoreNanoSeconds, "usageCoreNanoSeconds,omitempty"))
UNICORV_RECORD(MemoryStats, F(Time, "time"), F(AvailableBytes, "availableBytes,omitempty"),
               F(UsageBytes, "usageBytes,omitempty"), F(WorkingSetBytes, "workingSetBytes,omitempty"),
               F(RSSBytes, "rssBytes,omitempty"), F(PageFaults, "pageFaults,omitempty"),
               F(MajorPageFaults, "majorPageFaults,omitempty"))
UNICORV_RECORD(NetworkStats, F(Time, "time"), F(RxBytes, "rxBytes,omitempty"), F(RxErrors, "rxErrors,omitempty"),
               F(TxBytes, "txBytes,omitempty"), F(TxErrors, "txErrors,omitempty"))
UNICORV_RECORD(FsStats, F(Time, "time"), F(AvailableBytes, "availableBytes,omitempty"),
               F(CapacityBytes, "capacityBytes,omitempty"), F(UsedBytes, "usedBytes,omitempty"),
               F(InodesFree, "inodesFree,omitempty"), F(Inodes, "inodes,omitempty"),
               F(InodesUsed, "inodesUsed,omitempty"))
UNICORV_RECORD(RuntimeStats, F(ImageFs, "imageFs,omitempty"))
UNICORV_RECORD(UserDefinedMetricDescriptor, F(Name, "name"), F(Type, "type"), F(Units, "units"),
               F(Labels, "labels,omitempty"))
UNICORV_RECORD(UserDefinedMetric, INL(Descriptor), F(Time, "time"), F(Value, "value"))
UNICORV_RECORD(ContainerStats, F(Name, "name"), F(StartTime, "startTime"), F(CPU, "cpu,omitempty"),
               F(Memory, "memory,omitempty"), F(Rootfs, "rootfs,omitempty"), F(Logs, "logs,omitempty"),
               F(UserDefinedMetrics, "userDefinedMetrics,omitempty").Patch("merge", "name"))
UNICORV_RECORD(NodeStats, F(NodeName, "nodeName"),
               F(SystemContainers, "systemContainers,omitempty").Patch("merge", "name"),
               F(StartTime, "startTime"), F(CPU, "cpu,omitempty"), F(Memory, "memory,omitempty"),
               F(Network, "network,omitempty"), F(Fs, "fs,omitempty"), F(Runtime, "runtime,omitempty"))
UNICORV_RECORD(VolumeStat, INL(Fs), F(Name, "name,omitempty"))
UNICORV_RECORD(PodReference, F(Name, "name"), F(Namespace, "namespace"), F(UID, "uid"))
UNICORV_RECORD(PodStats, F(PodRef, "podRef"), F(StartTime, "startTime"),
               F(Containers, "containers").Patch("merge", "name"), F(Network, "network,omitempty"),
               F(VolumeStats, "volume,omitempty").Patch("merge", "name"))
UNICORV_RECORD(Summary, F(Node, "node"), F(Pods, "pods"))

}  // namespace unicorv::pkg::corvlet::stats
