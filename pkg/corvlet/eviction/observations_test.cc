/*
 * Feeds hand-built node and pod statistics through the eviction observation code and checks the
 * resulting signals, volume names and disk figures. One fake serves as both the statistics and the
 * capacity provider, so a test sets plain fields and passes the same object twice. The signal
 * tests change those fields, or the dedicated flag, between calls and look at which signals appear
 * and with what numbers. The last test needs no provider: it works from a pod spec and one pod's
 * statistics.
 */
#include "pkg/corvlet/eviction/observations.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;

constexpr uint64_t kMi = 1 << 20, kGi = 1 << 30;

// Get hands out whatever the fields hold at the time of the call, so a test can alter summary and
// observe again with the same object.
struct Fake : SummaryProvider, CapacityProvider {
  stats::Summary summary;
  ResourceList capacity, reservation;
  base::Result<stats::Summary> Get() override { return summary; }
  ResourceList GetCapacity() override { return capacity; }
  ResourceList GetNodeAllocatableReservation() override { return reservation; }
};

stats::PodStats PodWith(std::string uid, uint64_t working_set, uint64_t rootfs) {
  stats::PodStats s;
  s.PodRef.UID = uid;
  stats::ContainerStats c;
  c.Memory = stats::MemoryStats{.WorkingSetBytes = working_set};
  c.Rootfs = stats::FsStats{.UsedBytes = rootfs};
  s.Containers.push_back(c);
  return s;
}

TEST(EvictionObservations, NodeSignals) {
  Fake f;
  auto at = metav1::Time::Unix(5, 0);
  // Available bytes alone do not give a memory signal, because its capacity is the sum of
  // available and working set bytes.
  f.summary.Node.Memory = stats::MemoryStats{.Time = at, .AvailableBytes = 1 * kGi};  // no working set
  f.summary.Node.Fs = stats::FsStats{.Time = at, .InodesFree = 10, .Inodes = 100};     // inodes only
  f.summary.Node.Runtime = stats::RuntimeStats{.ImageFs = stats::FsStats{.InodesFree = 1, .Inodes = 2}};
  base::testing::LogCapture log;
  auto got = MakeSignalObservations(f, f, {}, false);
  ASSERT_TRUE(got.ok());
  // No capacity at all: each allocatable signal says so, and has no entry.
  EXPECT_TRUE(log.Has("Could not find capacity information for resource memory"));
  EXPECT_TRUE(log.Has("Could not find capacity information for resource storage.corvane.internal/scratch"));
  EXPECT_FALSE(got->signals.contains(kSignalAllocatableMemoryAvailable));
  EXPECT_FALSE(got->signals.contains(kSignalMemoryAvailable));
  EXPECT_FALSE(got->signals.contains(kSignalNodeFsAvailable));
  ASSERT_TRUE(got->signals.contains(kSignalNodeFsInodesFree));
  // The capacity of an inode signal is the total inode count, 100 here, not the 10 that are free.
  EXPECT_EQ(got->signals[kSignalNodeFsInodesFree].capacity.Value(), 100);
  EXPECT_FALSE(got->signals.contains(kSignalImageFsInodesFree)) << "image inodes need byte figures";
  EXPECT_FALSE(got->signals.contains(kSignalAllocatableNodeFsAvailable));

  // With the working set filled in the signal appears: 1Gi available plus 3Gi in use gives the 4Gi
  // capacity, and its time is the one the statistics carry.
  f.summary.Node.Memory->WorkingSetBytes = 3 * kGi;
  got = MakeSignalObservations(f, f, {}, false);
  EXPECT_EQ(got->signals[kSignalMemoryAvailable].capacity.Value(), int64_t{4 * kGi});
  EXPECT_TRUE(got->signals[kSignalMemoryAvailable].time.Equal(at));
}

TEST(EvictionObservations, AllocatableMemoryAndScratch) {
  Fake f;
  f.capacity = {{"memory", *ParseQuantity("4Gi")}, {"storage.corvane.internal/scratch", *ParseQuantity("10Gi")}};
  f.reservation = {{"memory", *ParseQuantity("1Gi")}};
  // "inactive" is reported but not active: it still lowers allocatable memory.
  f.summary.Pods = {PodWith("active", 1 * kGi, 100 * kMi), PodWith("inactive", 2 * kGi + 512 * kMi, 0)};
  // The second pod is active but has no statistics under its UID; it must neither fail the call
  // nor change the sums.
  v1::Pod active, unreported;
  active.ObjectMeta.UID = "active";
  unreported.ObjectMeta.UID = "nobody";
  for (bool dedicated : {false, true}) {
    auto got = MakeSignalObservations(f, f, {&active, &unreported}, dedicated);
    ASSERT_TRUE(got.ok());
    auto& mem = got->signals[kSignalAllocatableMemoryAvailable];
    EXPECT_EQ(mem.capacity.Value(), int64_t{4 * kGi});
    // 4Gi capacity less 1Gi reserved less 3.5Gi of working sets (1Gi and 2Gi + 512Mi) is -512Mi. A
    // negative result is kept, not cut to zero, while the capacity stays the full 4Gi.
    EXPECT_EQ(mem.available.Value(), -int64_t{512 * kMi});
    EXPECT_TRUE(mem.time.IsZero());
    auto& scratch = got->signals[kSignalAllocatableNodeFsAvailable];
    // The 100Mi of container root file system counts against scratch only when images share the
    // node's file system; with a dedicated one the whole 10Gi stays available.
    EXPECT_EQ(scratch.available.Value(), int64_t{10 * kGi} - (dedicated ? 0 : int64_t{100 * kMi})) << dedicated;
  }
  ASSERT_NE(MakeSignalObservations(f, f, {}, false)->stats(active), nullptr);
}

TEST(EvictionObservations, LocalVolumesAndDiskUsage) {
  v1::Pod pod;
  auto vol = [&](std::string name, v1::VolumeSource src) { pod.Spec.Volumes.push_back({name, src}); };
  vol("host", {.HostPath = v1::HostPathVolumeSource{.Path = "/x"}});
  vol("mem", {.EmptyDir = v1::EmptyDirVolumeSource{.Medium = "Memory"}});
  vol("disk", {.EmptyDir = v1::EmptyDirVolumeSource{}});
  vol("secret", {.Secret = v1::SecretVolumeSource{}});
  vol("cm", {.ConfigMap = v1::ConfigMapVolumeSource{}});
  vol("git", {.GitRepo = v1::GitRepoVolumeSource{}});
  // A memory-backed empty dir and a secret are left out, and the rest keep the order of the pod
  // spec.
  EXPECT_EQ(LocalVolumeNames(pod), (std::vector<std::string>{"host", "disk", "cm", "git"}));

  stats::PodStats s = PodWith("p", 0, 7);
  s.VolumeStats = {{.Fs = {.UsedBytes = 10, .InodesUsed = 1}, .Name = "disk"},
                   {.Fs = {.UsedBytes = 1000}, .Name = "disk"},
                   {.Fs = {.UsedBytes = 500}, .Name = "secret"}};
  // Disk adds the local volumes and the container root: 10 + 7 = 17. The second "disk" entry
  // (1000) and the secret (500) must not show up in it.
  auto usage = PodDiskUsage(s, pod, {kFsStatsLocalVolumeSource, kFsStatsRoot});
  EXPECT_EQ(usage[kResourceDisk].Value(), 17) << "first entry of a name only, secrets not local";
  EXPECT_EQ(usage[kResourceOverlay].Value(), 7);
  // The root class is not asked for here, so its 7 bytes stay out of the overlay figure.
  EXPECT_EQ(PodDiskUsage(s, pod, {kFsStatsLogs})[kResourceOverlay].Value(), 0);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::eviction
