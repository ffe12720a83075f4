/*
 * Builds the node summary from the provider's container, node and file system figures.
 * SummaryProviderImpl gathers everything into a SummaryInputs and hands it to BuildSummary, which
 * works on those inputs and an optional source of volume statistics. BuildSummary fills the node
 * part from the "/" cgroup, adds the named system cgroups, and groups the labelled cgroups into
 * pods. ContainerInfoV2ToStats is the conversion shared by all three. Most figures come from the
 * last sample of a container, while custom metrics search all samples.
 */
#include "pkg/corvlet/server/stats/summary.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/print.h"

namespace unicorv::pkg::corvlet::server::stats {
namespace {

constexpr char kPodName[] = "io.corvane.pod.name";
constexpr char kPodNamespace[] = "io.corvane.pod.namespace";
constexpr char kPodUID[] = "io.corvane.pod.uid";
constexpr char kContainerName[] = "io.corvane.container.name";
constexpr char kInfraName[] = "POD";
constexpr char kNetworkInterface[] = "eth0";
constexpr uint64_t kMaxMemoryLimit = uint64_t{1} << 62;  // above it: unlimited

// A missing label and an empty one both give "", so callers cannot tell them apart.
std::string Label(const sc::ContainerInfoV2& info, const char* key) {
  auto it = info.Spec.Labels.find(key);
  return it == info.Spec.Labels.end() ? "" : it->second;
}

// a - b, or 0 when b is larger: a unit that the kernel over-reports (a
// working set above the limit) never wraps to 2^64.
uint64_t ClampedDiff(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Unset unless both counts are known, so an unknown figure is not reported as zero. With 9 inodes
// and 8 free the result is 1.
std::optional<uint64_t> InodesUsed(const sc::FsInfo& f) {
  if (!f.Inodes || !f.InodesFree) return std::nullopt;
  return ClampedDiff(*f.Inodes, *f.InodesFree);
}

// Without the network flag or any sample the result is silently unset; a missing eth0 is also
// noted in the verbose log. The name serves only that log line.
std::optional<summary::NetworkStats> NetworkOf(const std::string& name, const sc::ContainerInfoV2& info) {
  if (!info.Spec.HasNetwork || info.Stats.empty()) return std::nullopt;
  const sc::ContainerStats& s = info.Stats.back();
  if (s.Network) {
    for (const auto& i : s.Network->Interfaces) {
      if (i.Name != kNetworkInterface) continue;
      return summary::NetworkStats{.Time = s.Timestamp, .RxBytes = i.RxBytes, .RxErrors = i.RxErrors,
                                   .TxBytes = i.TxBytes, .TxErrors = i.TxErrors};
    }
  }
  UNICORV_V(4)("Missing default interface \"{}\" for {}", kNetworkInterface, name);
  return std::nullopt;
}

struct SpecVal {
  summary::UserDefinedMetricDescriptor ref;
  std::string val_type;
  metav1::Time time;
  double value = 0;
};

std::vector<summary::UserDefinedMetric> UserDefinedMetrics(const sc::ContainerInfoV2& info) {
  std::map<std::string, SpecVal> specs;
  std::vector<std::string> order;
  // One metric per name: a name the spec declares twice takes its later
  // declaration, and is listed once (the list is keyed by name).
  for (const auto& m : info.Spec.CustomMetrics) {
    // Keeps the order of first declaration, which the name-sorted map would lose.
    if (!specs.contains(m.Name)) order.push_back(m.Name);
    specs[m.Name] = SpecVal{.ref = {.Name = m.Name, .Type = m.Type, .Units = m.Units}, .val_type = m.Format};
  }
  for (const auto& s : info.Stats) {
    for (const auto& [name, values] : s.CustomMetrics) {
      auto it = specs.find(name);
      if (it == specs.end()) {
        // The spec and the sample in full: what the spec declares beside
        // what the sample carries is what tells the two apart.
        base::LogWarning("Custom metric {} has no spec in the container's spec {}; the sample's metrics: {}", base::strings::Quote(name),
                         machinery::reflect::FieldsText(info.Spec), machinery::reflect::FieldsText(s.CustomMetrics));
        continue;
      }
      for (const auto& v : values) {
        // Keeps the newest value over all samples. Equal times do not count as before, so with
        // times 5, 3, 5 the second 5 wins.
        if (v.Timestamp.Before(it->second.time)) continue;
        it->second.time = v.Timestamp;
        // The choice follows the declared Format, not the Type: "int" reads IntValue, and any
        // other format reads FloatValue.
        it->second.value = it->second.val_type == "int" ? static_cast<double>(v.IntValue) : v.FloatValue;
      }
    }
  }
  std::vector<summary::UserDefinedMetric> out;
  for (const auto& n : order) {
    // A declared metric without a sample is still listed, with value 0 and a default time.
    const SpecVal& v = specs[n];
    out.push_back({.Descriptor = v.ref, .Time = v.time, .Value = v.value});
  }
  return out;
}

// The container's log and writable-layer figures: its logs live on the
// root file system, its layer on the image file system.
void ContainerInfoV2FsStats(const sc::ContainerStats& s, const sc::FsInfo& root_fs, const sc::FsInfo& image_fs,
                            summary::ContainerStats& c) {
  // Capacity, free space and inode counts describe the whole file system, including InodesUsed
  // here. Only UsedBytes, set below, belongs to the container.
  c.Logs = summary::FsStats{.Time = s.Timestamp, .AvailableBytes = root_fs.Available,
                            .CapacityBytes = root_fs.Capacity, .InodesFree = root_fs.InodesFree,
                            .Inodes = root_fs.Inodes, .InodesUsed = InodesUsed(root_fs)};
  // InodesUsed stays unset here, because the container's own count is filled in below when the
  // sample has one.
  c.Rootfs = summary::FsStats{.Time = s.Timestamp, .AvailableBytes = image_fs.Available,
                              .CapacityBytes = image_fs.Capacity, .InodesFree = image_fs.InodesFree,
                              .Inodes = image_fs.Inodes};
  if (s.Filesystem) {
    if (s.Filesystem->BaseUsageBytes) {
      c.Rootfs->UsedBytes = *s.Filesystem->BaseUsageBytes;
      if (s.Filesystem->TotalUsageBytes) {
        // Logs are what the total holds beyond the writable layer: total 50 and base 30 give 20.
        // Without a base figure neither UsedBytes is set.
        c.Logs->UsedBytes = ClampedDiff(*s.Filesystem->TotalUsageBytes, *s.Filesystem->BaseUsageBytes);
      }
    }
    if (s.Filesystem->InodeUsage) c.Rootfs->InodesUsed = *s.Filesystem->InodeUsage;
  }
}

class SummaryProviderImpl final : public SummaryProvider {
 public:
  SummaryProviderImpl(StatsProvider* p, const PodVolumeStatsSource* v, ImageBytes i)
      : provider_(p), volumes_(v), images_(std::move(i)) {}

  // Gathers the inputs in turn and returns at the first failure, naming the failed call. Only the
  // container figures may be partial, as long as "/" is among them.
  base::Result<summary::Summary> Get() override {
    SummaryInputs in;
    // Recursive, because the pod and system cgroups are looked up later in this same map.
    auto [infos, st] = provider_->GetContainerInfoV2("/", {.IdType = "name", .Count = 2, .Recursive = true});
    if (!st.ok()) {
      // The root's figures are enough for the node; pods whose cgroups failed are left out.
      if (!infos.contains("/")) return base::Internal(fmt::format("failed GetContainerInfoV2: {}", st.message()));
      base::LogError("Partial failure issuing GetContainerInfoV2: {}", st.message());
    }
    in.Infos = std::move(infos);
    auto node = provider_->GetNode();
    if (!node.ok()) return base::Internal(fmt::format("failed GetNode: {}", node.status().message()));
    in.Node = std::move(*node);
    in.Cgroups = provider_->GetNodeConfig();
    auto root = provider_->RootFsInfo();
    if (!root.ok()) return base::Internal(fmt::format("failed RootFsInfo: {}", root.status().message()));
    in.RootFs = std::move(*root);
    auto image = provider_->ImagesFsInfo();
    if (!image.ok()) return base::Internal(fmt::format("failed DockerImagesFsInfo: {}", image.status().message()));
    in.ImageFs = std::move(*image);
    // Tests the callback before it is called, so a missing one becomes an ordinary error.
    if (!images_) return base::Internal("failed ImageStats: no runtime");
    auto bytes = images_();
    if (!bytes.ok()) return base::Internal(fmt::format("failed ImageStats: {}", bytes.status().message()));
    in.ImageBytes = *bytes;
    return BuildSummary(in, volumes_);
  }

 private:
  // Both pointers are borrowed and must outlive this object. BuildSummaryPods accepts a null
  // volume source, whereas the provider is used without a check.
  StatsProvider* provider_;
  const PodVolumeStatsSource* volumes_;
  ImageBytes images_;
};

}  // namespace

summary::ContainerStats ContainerInfoV2ToStats(const std::string& name, const sc::ContainerInfoV2& info,
                                               const sc::FsInfo& root_fs, const sc::FsInfo& image_fs) {
  summary::ContainerStats c{.Name = name, .StartTime = info.Spec.CreationTime};
  // Without samples only the name and start time are known, and back() below needs at least one
  // element.
  if (info.Stats.empty()) return c;
  const sc::ContainerStats& s = info.Stats.back();
  if (info.Spec.HasCpu) {
    // The current rate is copied even if the sample lacks the cumulative figures;
    // UsageCoreNanoSeconds then stays unset.
    c.CPU = summary::CPUStats{.Time = s.Timestamp, .UsageNanoCores = s.CpuInstUsage};
    if (s.Cpu) c.CPU->UsageCoreNanoSeconds = s.Cpu->Usage.Total;
  }
  if (info.Spec.HasMemory && s.Memory) {
    const sc::MemoryStats& m = *s.Memory;
    c.Memory = summary::MemoryStats{.Time = s.Timestamp, .UsageBytes = m.Usage, .WorkingSetBytes = m.WorkingSet,
                                    .RSSBytes = m.RSS, .PageFaults = m.ContainerData.Pgfault,
                                    .MajorPageFaults = m.ContainerData.Pgmajfault};
    // A limit of exactly 2^62 still counts; above it AvailableBytes stays unset. With limit 100, a
    // working set of 30 leaves 70, and one of 120 leaves 0.
    if (info.Spec.Memory.Limit <= kMaxMemoryLimit) {
      c.Memory->AvailableBytes = ClampedDiff(info.Spec.Memory.Limit, m.WorkingSet);
    }
  }
  ContainerInfoV2FsStats(s, root_fs, image_fs, c);
  c.UserDefinedMetrics = UserDefinedMetrics(info);
  return c;
}

namespace {

// A cgroup of a pod's container carries both the pod's name and namespace;
// one without either is not the pod manager's.
bool IsPodManagedContainer(const sc::ContainerInfoV2& info) {
  std::string pod_name = Label(info, kPodName), pod_ns = Label(info, kPodNamespace);
  bool managed = !pod_name.empty() && !pod_ns.empty();
  // When not managed, at least one label is empty, so unequal values mean that exactly one is set.
  // Two empty labels are normal and give no warning.
  if (!managed && pod_name != pod_ns) {
    base::LogWarning("Expect container to have either both podName ({}) and podNamespace ({}) labels, or neither.",
                     pod_name, pod_ns);
  }
  return managed;
}

std::vector<summary::PodStats> BuildSummaryPods(const SummaryInputs& in, const PodVolumeStatsSource* volumes) {
  std::map<summary::PodReference, summary::PodStats> pods;
  for (const auto& [cgroup, info] : in.Infos) {
    // The suffix is tested first, so a mount cgroup is skipped whatever its labels say.
    if (cgroup.ends_with(".mount") || !IsPodManagedContainer(info)) continue;
    summary::PodReference ref{.Name = Label(info, kPodName), .Namespace = Label(info, kPodNamespace),
                              .UID = Label(info, kPodUID)};
    // The first cgroup of a pod creates the entry and later ones add to it. The UID is part of the
    // key, so two pods with the same name and namespace but different UIDs stay separate.
    summary::PodStats& p = pods[ref];
    p.PodRef = ref;
    std::string container = Label(info, kContainerName);
    // This container supplies the pod's network and start time and is not listed among its
    // containers.
    if (container == kInfraName) {
      p.Network = NetworkOf("pod:" + ref.Namespace + "_" + ref.Name, info);
      p.StartTime = info.Spec.CreationTime;
    } else {
      p.Containers.push_back(ContainerInfoV2ToStats(container, info, in.RootFs, in.ImageFs));
    }
  }
  std::vector<summary::PodStats> out;
  for (auto& [ref, p] : pods) {
    if (volumes) {
      // No value means there are no figures for this UID, and the pod is then reported without
      // them.
      if (auto v = volumes->GetPodVolumeStats(ref.UID)) p.VolumeStats = std::move(*v);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

base::Result<summary::Summary> BuildSummary(const SummaryInputs& in, const PodVolumeStatsSource* volumes) {
  auto root_it = in.Infos.find("/");
  // Get checks for "/" only when the provider reports an error, so a successful answer that lacks
  // it is caught here.
  if (root_it == in.Infos.end()) return base::Internal("Missing stats for root container");
  const sc::ContainerInfoV2& root = root_it->second;
  // Only CPU, memory and start time are taken from this result, so its empty name never reaches
  // the summary.
  summary::ContainerStats rs = ContainerInfoV2ToStats("", root, in.RootFs, in.ImageFs);
  // Dates the node's file system figures, which carry no time from their own source; it is a
  // default time if the root has no samples.
  metav1::Time latest = root.Stats.empty() ? metav1::Time() : root.Stats.back().Timestamp;

  summary::Summary out;
  summary::NodeStats& n = out.Node;
  n.NodeName = in.Node.ObjectMeta.Name;
  n.CPU = rs.CPU;
  n.Memory = rs.Memory;
  n.StartTime = rs.StartTime;
  n.Network = NetworkOf("node:" + n.NodeName, root);
  n.Fs = summary::FsStats{.Time = latest, .AvailableBytes = in.RootFs.Available,
                          .CapacityBytes = in.RootFs.Capacity, .UsedBytes = in.RootFs.Usage,
                          .InodesFree = in.RootFs.InodesFree, .Inodes = in.RootFs.Inodes,
                          .InodesUsed = InodesUsed(in.RootFs)};
  // UsedBytes comes from the image callback, not from the file system's Usage as it does for the
  // root file system above.
  n.Runtime = summary::RuntimeStats{
      .ImageFs = summary::FsStats{.Time = latest, .AvailableBytes = in.ImageFs.Available,
                                  .CapacityBytes = in.ImageFs.Capacity, .UsedBytes = in.ImageBytes,
                                  .InodesFree = in.ImageFs.InodesFree, .Inodes = in.ImageFs.Inodes,
                                  .InodesUsed = InodesUsed(in.ImageFs)}};
  // The order here is the order in the answer. The first text is the reported name, the second the
  // cgroup to look up.
  const std::pair<const char*, const std::string*> system[] = {{"corvlet", &in.Cgroups.CorvletCgroupsName},
                                                               {"runtime", &in.Cgroups.RuntimeCgroupsName},
                                                               {"misc", &in.Cgroups.SystemCgroupsName}};
  for (const auto& [sys, cgroup] : system) {
    auto it = in.Infos.find(*cgroup);
    // A cgroup that is not configured and one without figures are both left out, not reported as
    // empty.
    if (cgroup->empty() || it == in.Infos.end()) continue;
    summary::ContainerStats c = ContainerInfoV2ToStats(sys, it->second, in.RootFs, in.ImageFs);
    // The conversion fills these from the node's whole file systems, so they are cleared for
    // system containers.
    c.Rootfs.reset();
    c.Logs.reset();
    n.SystemContainers.push_back(std::move(c));
  }

  out.Pods = BuildSummaryPods(in, volumes);
  return out;
}

std::unique_ptr<SummaryProvider> NewSummaryProvider(StatsProvider* provider, const PodVolumeStatsSource* volumes,
                                                    ImageBytes images) {
  return std::make_unique<SummaryProviderImpl>(provider, volumes, std::move(images));
}

}  // namespace unicorv::pkg::corvlet::server::stats
