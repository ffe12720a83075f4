/*
 * Measures memory, disk and pod usage afresh on each call and keeps no figures between calls. Get
 * first reads the node's memory table and root file system, where a failure ends the call, and
 * then adds pod figures, where a missing source only leaves a field unset. The helpers follow the
 * same split: Fs returns an error with its path, while the readers of cgroup files, tables and log
 * directories return an empty optional.
 */
#include "pkg/corvlet/cm/host_summary.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// Block counts are in units of f_frsize and are widened before multiplying so the product is
// computed in 64 bits. Available uses f_bavail, which leaves out blocks kept for privileged users,
// while used is taken from f_bfree, so the two need not add up to the capacity. With 4096-byte
// units, 1000 blocks, 300 free and 250 available: capacity 4096000, available 1024000, used
// 2867200.
base::Result<stats::FsStats> Fs(const std::string& path, metav1::Time now) {
  struct statvfs v{};
  if (::statvfs(path.c_str(), &v) != 0) {
    return base::NotFound(fmt::format("statvfs {}: {}", path, std::strerror(errno)));
  }
  stats::FsStats s{.Time = now};
  s.CapacityBytes = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  s.AvailableBytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  s.UsedBytes = *s.CapacityBytes - static_cast<uint64_t>(v.f_bfree) * v.f_frsize;
  s.Inodes = v.f_files;
  s.InodesFree = v.f_ffree;
  s.InodesUsed = v.f_files - v.f_ffree;
  return s;
}

std::optional<uint64_t> ReadNumber(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  try {
    // Parsing stops at the first non-digit, so a trailing newline does no harm; text without a
    // number, or one too large, throws and becomes an empty result.
    return std::stoull(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// A key's value in a "key value" per line table (memory.stat, meminfo).
std::optional<uint64_t> Field(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string k;
  uint64_t v = 0;
  // "MemTotal:  8000 kB" gives the key "MemTotal:" with its colon and the value 8000, and the
  // ignore below drops " kB". The scan ends at the first line whose second word is not a number,
  // and a file that cannot be opened ends it at once.
  while (in >> k >> v) {
    if (k == key) return v;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// The bytes (as allocated) and entries of a container's log files in the
// pod's log directory; none when the directory is absent.
std::optional<stats::FsStats> LogUsage(const std::string& pod_dir, const std::string& container, metav1::Time now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(pod_dir, ec), end;
  if (ec) return std::nullopt;
  // Both counters start at zero, not unset, because the loop adds through them and because a
  // directory without matching files should report zero usage.
  stats::FsStats s{.Time = now, .UsedBytes = 0, .InodesUsed = 0};
  // The underscore keeps "application_0.log" from being counted for container "app".
  const std::string prefix = container + "_";
  // An error while advancing turns the iterator into the end, so the totals gathered so far are
  // returned.
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    // The runtime's file is a link to the engine's own log: its size is the
    // target's.
    struct stat st{};
    // A link whose target is gone fails here and adds neither bytes nor an entry.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    *s.UsedBytes += static_cast<uint64_t>(st.st_blocks) * 512;
    *s.InodesUsed += 1;
  }
  return s;
}

}  // namespace

HostSummary::HostSummary(HostSummaryPaths paths, std::shared_ptr<ContainerManager> containers, ActivePodsFunc active,
                         PodVolumeStatsFunc volumes, WritableLayersFunc layers)
    : paths_(std::move(paths)), containers_(std::move(containers)), active_(std::move(active)),
      volumes_(std::move(volumes)), layers_(std::move(layers)) {}

base::Result<stats::Summary> HostSummary::Get() {
  metav1::Time now = metav1::Now();
  stats::Summary s;
  auto total = Field(paths_.Meminfo, "MemTotal:");
  auto available = Field(paths_.Meminfo, "MemAvailable:");
  if (!total || !available) return base::NotFound(fmt::format("no memory figures in {}", paths_.Meminfo));
  // The table is in kB, hence the 1024. A total of 8000 and 3000 available give a working set of
  // 5000 * 1024 bytes; the min keeps the unsigned subtraction from wrapping.
  s.Node.Memory = stats::MemoryStats{.Time = now,
                                     .AvailableBytes = *available * 1024,
                                     .WorkingSetBytes = (*total - std::min(*total, *available)) * 1024};
  UNICORV_ASSIGN_OR_RETURN(auto root, Fs(paths_.RootDir, now));
  s.Node.Fs = root;
  // Unlike the root, an unreadable images directory leaves Runtime unset and the summary still
  // succeeds.
  if (auto images = Fs(paths_.ImagesDir, now); images.ok()) s.Node.Runtime = stats::RuntimeStats{.ImageFs = *images};
  if (!active_) return s;
  std::string memory_root;
  std::unique_ptr<PodContainerManager> pcm;
  if (containers_) {
    const auto& mounts = containers_->GetMountedSubsystems().MountPoints;
    // The pod manager is created only when a memory hierarchy is mounted, so a non-null pcm below
    // implies that memory_root is set.
    if (auto memory = mounts.find("memory"); memory != mounts.end()) {
      memory_root = memory->second;
      pcm = containers_->NewPodContainerManager();
    }
  }
  std::map<std::pair<std::string, std::string>, uint64_t> layers;
  // Fetched once per summary and then looked up per container.
  if (layers_) layers = layers_();
  for (const auto& pod : active_()) {
    stats::PodStats ps{.PodRef = {pod->ObjectMeta.Name, pod->ObjectMeta.Namespace, pod->ObjectMeta.UID}};
    if (pcm) {
      // Joined without a separator, so the slash between mount point and cgroup name has to come
      // from one of the two.
      std::string dir = memory_root + pcm->GetPodContainerName(*pod).first;
      if (auto usage = ReadNumber(dir + "/memory.usage_in_bytes")) {
        // The working set leaves out the page cache the kernel can drop first.
        uint64_t inactive = Field(dir + "/memory.stat", "total_inactive_file").value_or(0);
        // The pod cgroup's memory goes in as one entry named "pod"; the container entries below
        // carry disk figures only. Usage 100 MiB with 30 MiB inactive gives a working set of 70
        // MiB. The two files are read at different moments, so inactive is capped at usage.
        ps.Containers.push_back(stats::ContainerStats{
            .Name = "pod", .Memory = stats::MemoryStats{.Time = now, .UsageBytes = *usage,
                                                         .WorkingSetBytes = *usage - std::min(*usage, inactive)}});
      }
    }
    const std::string pod_dir = paths_.PodLogsRoot.empty() ? "" : paths_.PodLogsRoot + "/" + pod->ObjectMeta.UID;
    for (const auto* list : {&pod->Spec.InitContainers, &pod->Spec.Containers}) {
      for (const auto& c : *list) {
        stats::ContainerStats cs{.Name = c.Name};
        if (!pod_dir.empty()) cs.Logs = LogUsage(pod_dir, c.Name, now);
        if (auto layer = layers.find({pod->ObjectMeta.UID, c.Name}); layer != layers.end()) {
          cs.Rootfs = stats::FsStats{.Time = now, .UsedBytes = layer->second};
        }
        // An existing log directory sets Logs even when it holds no file for this container, so
        // such a container is kept with zero usage.
        if (cs.Logs || cs.Rootfs) ps.Containers.push_back(std::move(cs));
      }
    }
    if (volumes_) ps.VolumeStats = volumes_(pod->ObjectMeta.UID);
    // Pods with nothing measured are left out, so the result can be shorter than the active list.
    if (ps.Containers.empty() && ps.VolumeStats.empty()) continue;
    s.Pods.push_back(std::move(ps));
  }
  return s;
}

base::Result<bool> HostSummary::HasDedicatedImageFs() {
  struct stat a{}, b{};
  if (::stat(paths_.RootDir.c_str(), &a) != 0 || ::stat(paths_.ImagesDir.c_str(), &b) != 0) {
    return base::NotFound("cannot stat the root or the images directory");
  }
  // Equal device numbers mean that both directories lie on one file system.
  return a.st_dev != b.st_dev;
}

base::Result<images::FsInfo> HostSummary::ImagesFsInfo() {
  UNICORV_ASSIGN_OR_RETURN(auto fs, Fs(paths_.ImagesDir, metav1::Now()));
  return images::FsInfo{.Mountpoint = paths_.ImagesDir, .Capacity = *fs.CapacityBytes, .Available = *fs.AvailableBytes};
}

}  // namespace unicorv::pkg::corvlet::cm
