/*
 * Checks how cgroup samples, labels and file system figures become the node and pod summary. Some
 * tests start from Inputs, add entries made by Entry and PodLabels, and call BuildSummary; others
 * pass a single entry straight to ContainerInfoV2ToStats. The path through NewSummaryProvider and
 * Get is driven by a fake provider that can return figures and an error together. The expectations
 * repeat the small fixed numbers of the fixtures, so a change to a fixture has to be followed
 * through the tests that use it.
 */
#include "pkg/corvlet/server/stats/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/testing/log_capture.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::corvlet::server::stats {
namespace {

metav1::Time At(int64_t s) { return metav1::Time::Unix(s, 0); }

// One cgroup created at 100 with exactly one sample taken at 200, so a test can tell a start time
// from a sample time. Tests adjust that sample through Stats.back(). Usage is kept 10 above the
// working set, so the two cannot be mistaken for each other. Network, file system and custom
// metrics stay unset until a test adds them.
sc::ContainerInfoV2 Entry(std::map<std::string, std::string> labels, uint64_t limit = 0, uint64_t working_set = 0) {
  sc::ContainerInfoV2 e;
  e.Spec.CreationTime = At(100);
  e.Spec.Labels = std::move(labels);
  e.Spec.HasCpu = e.Spec.HasMemory = true;
  e.Spec.Memory.Limit = limit;
  sc::ContainerStats s;
  s.Timestamp = At(200);
  s.Cpu = sc::CpuStats{.Usage = {.Total = 5000}};
  s.CpuInstUsage = 250;
  s.Memory = sc::MemoryStats{.Usage = working_set + 10, .WorkingSet = working_set, .RSS = 7,
                             .ContainerData = {.Pgfault = 3, .Pgmajfault = 1}};
  e.Stats = {s};
  return e;
}

// The full label set that ties a cgroup to a pod. The UID is derived from the pod name, so "web"
// gives "uid-web", the one UID that FixedVolumes knows.
std::map<std::string, std::string> PodLabels(const std::string& container, const std::string& pod = "web") {
  return {{"io.corvane.pod.name", pod},
          {"io.corvane.pod.namespace", "default"},
          {"io.corvane.pod.uid", "uid-" + pod},
          {"io.corvane.container.name", container}};
}

// The smallest input that BuildSummary accepts: a node, two file systems and the "/" cgroup. The
// root file system has 50 inodes with 20 free, hence 30 used; the image file system has more free
// inodes (90) than inodes (80) to exercise the clamp to 0.
SummaryInputs Inputs() {
  SummaryInputs in;
  in.Node.ObjectMeta.Name = "node1";
  in.RootFs = {.Capacity = 1000, .Available = 400, .Usage = 600, .Inodes = 50, .InodesFree = 20};
  in.ImageFs = {.Capacity = 2000, .Available = 900, .Usage = 1100, .Inodes = 80, .InodesFree = 90};
  // Differs from ImageFs.Usage (1100), so a test can see which of the two the runtime's used bytes
  // come from.
  in.ImageBytes = 333;
  in.Infos["/"] = Entry({});
  return in;
}

// Knows the volumes of one pod only; for another UID it answers nullopt, as a source does for a
// pod it has no figures for.
class FixedVolumes final : public PodVolumeStatsSource {
 public:
  std::optional<std::vector<summary::VolumeStat>> GetPodVolumeStats(const std::string& uid) const override {
    if (uid != "uid-web") return std::nullopt;
    return std::vector<summary::VolumeStat>{{.Fs = {.UsedBytes = 12}, .Name = "data"}};
  }
};

TEST(StatsSummary, NodeFromTheRootAndTheFileSystems) {
  auto in = Inputs();
  in.Infos["/"].Spec.HasNetwork = true;
  // The loopback interface comes first on purpose: taking the first interface would give 1
  // received byte instead of the 9 of eth0.
  in.Infos["/"].Stats.back().Network = sc::NetworkStats{{{.Name = "lo", .RxBytes = 1}, {.Name = "eth0", .RxBytes = 9, .TxErrors = 2}}};
  auto s = BuildSummary(in, nullptr);
  ASSERT_TRUE(s.ok()) << s.status().message();
  const auto& n = s->Node;
  EXPECT_EQ(n.NodeName, "node1");
  EXPECT_EQ(n.StartTime, At(100));
  EXPECT_EQ(n.CPU->UsageNanoCores, 250u);
  EXPECT_EQ(n.CPU->UsageCoreNanoSeconds, 5000u);
  ASSERT_TRUE(n.Network);
  EXPECT_EQ(n.Network->RxBytes, 9u);
  EXPECT_EQ(n.Network->TxErrors, 2u);
  EXPECT_EQ(n.Fs->UsedBytes, 600u);
  EXPECT_EQ(n.Fs->InodesUsed, 30u);
  // Inputs sets no time on the file system; 200 is the time of the root cgroup's sample.
  EXPECT_EQ(n.Fs->Time, At(200));
  EXPECT_EQ(n.Runtime->ImageFs->UsedBytes, 333u);
  // More free inodes than inodes (a file system that reports so): 0, not 2^64 - 10.
  EXPECT_EQ(n.Runtime->ImageFs->InodesUsed, 0u);
  EXPECT_TRUE(s->Pods.empty());
}

TEST(StatsSummary, MissingRootFails) {
  auto in = Inputs();
  // "/" is the only entry in Inputs, so the map is now empty.
  in.Infos.erase("/");
  auto s = BuildSummary(in, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "Missing stats for root container");
}

// A provider whose cgroup statistics come with the given error.
class PartialProvider final : public StatsProvider {
 public:
  PartialProvider(std::map<std::string, sc::ContainerInfoV2> infos, base::Status st)
      : infos_(std::move(infos)), st_(std::move(st)) {}
  // Answers with an error, so no figure in a summary built here can come from this call.
  base::Result<sc::ContainerInfo> GetContainerInfo(const std::string&, const std::string&, const std::string&,
                                                   const sc::ContainerInfoRequest&) override {
    return base::Internal("unused");
  }
  // Ignores what is asked for and hands back the map and the status as a pair, which is how good
  // figures and an error can arrive in the same answer.
  std::pair<std::map<std::string, sc::ContainerInfoV2>, base::Status> GetContainerInfoV2(
      const std::string&, const sc::RequestOptions&) override {
    return {infos_, st_};
  }
  base::Result<v1::Node> GetNode() override { return Inputs().Node; }
  // No cgroup names are configured, so these summaries list no system containers.
  NodeCgroups GetNodeConfig() override { return {}; }
  std::optional<v1::Pod> GetPodByName(const std::string&, const std::string&) override { return std::nullopt; }
  std::vector<v1::Pod> GetPods() override { return {}; }
  std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> GetRawContainerInfo(
      const std::string&, const sc::ContainerInfoRequest&, bool) override {
    return {{}, base::Internal("unused")};
  }
  base::Result<sc::FsInfo> ImagesFsInfo() override { return Inputs().ImageFs; }
  std::optional<VolumeMap> ListVolumesForPod(const std::string&) override { return std::nullopt; }
  base::Result<sc::FsInfo> RootFsInfo() override { return Inputs().RootFs; }

 private:
  std::map<std::string, sc::ContainerInfoV2> infos_;
  base::Status st_;
};

// A collector error is tolerated while the root container's figures came
// with it; without them the summary fails.
TEST(StatsSummary, PartialCgroupStatisticsNeedTheRoot) {
  auto images = [] { return base::Result<uint64_t>(uint64_t{333}); };
  const std::map<std::string, sc::ContainerInfoV2> with_root = {{"/", Entry({})},
                                                                {"/pods/web/app", Entry(PodLabels("app"))}};
  PartialProvider partial(with_root, base::Internal("one cgroup vanished"));
  // The volume source is null although a pod is present; the pod is still reported.
  auto s = NewSummaryProvider(&partial, nullptr, images)->Get();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->Node.NodeName, "node1");
  ASSERT_EQ(s->Pods.size(), 1u);
  EXPECT_EQ(s->Pods[0].Containers.at(0).Name, "app");

  // The error is the same kind as above, but the map has a pod and no "/". The provider's message
  // must come through behind the name of the failed call.
  PartialProvider rootless({{"/pods/web/app", Entry(PodLabels("app"))}}, base::Internal("root unreadable"));
  auto f = NewSummaryProvider(&rootless, nullptr, images)->Get();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().message(), "failed GetContainerInfoV2: root unreadable");

  // The same map without an error, as the plain case beside the partial one.
  PartialProvider whole(with_root, base::OkStatus());
  EXPECT_TRUE(NewSummaryProvider(&whole, nullptr, images)->Get().ok());
}

// Entries are grouped into pods by their labels, not by their cgroup paths: "/other" belongs to
// pod "db". The container named "POD" supplies the pod's network and start time and is not listed
// among its containers.
TEST(StatsSummary, PodsFromLabelledCgroups) {
  auto in = Inputs();
  auto infra = Entry(PodLabels("POD"));
  // Unlike the 100 that Entry gives the app container, so the check for 42 proves that the pod's
  // start time is the infrastructure container's.
  infra.Spec.CreationTime = At(42);
  infra.Spec.HasNetwork = true;
  infra.Stats.back().Network = sc::NetworkStats{{{.Name = "eth0", .RxBytes = 77}}};
  in.Infos["/pods/infra"] = infra;
  in.Infos["/pods/app"] = Entry(PodLabels("app"));
  // Carries complete pod labels, so only the ".mount" ending of its path can keep it out.
  in.Infos["/pods/app.mount"] = Entry(PodLabels("mounted"));
  in.Infos["/half"] = Entry({{"io.corvane.pod.name", "only-name"}});
  in.Infos["/other"] = Entry(PodLabels("c", "db"));
  // Declares a network but has neither a sample nor a creation time, so the code must cope with an
  // empty Stats list.
  in.Infos["/db-infra-no-samples"] = [] {
    sc::ContainerInfoV2 e;
    e.Spec.Labels = PodLabels("POD", "db");
    e.Spec.HasNetwork = true;
    return e;
  }();
  in.Infos["/unlabelled"] = Entry({});
  FixedVolumes volumes;
  base::testing::LogCapture log;
  auto s = BuildSummary(in, &volumes);
  ASSERT_TRUE(s.ok());
  // Just "web" and "db": the root, "/half" and "/unlabelled" make no pod.
  ASSERT_EQ(s->Pods.size(), 2u);
  // Half the pod labels is a fault worth a warning; none is a system cgroup.
  int warned = 0;
  for (const auto& l : log.Lines()) {
    if (l.starts_with("Expect container to have either both podName")) ++warned;
  }
  EXPECT_TRUE(log.Has("Expect container to have either both podName (only-name) and podNamespace () labels, or neither."));
  EXPECT_EQ(warned, 1);
  // Indexed by name, so the checks do not depend on the order of the pods.
  std::map<std::string, summary::PodStats> by;
  for (const auto& p : s->Pods) by[p.PodRef.Name] = p;
  const auto& web = by.at("web");
  EXPECT_EQ(web.PodRef.UID, "uid-web");
  EXPECT_EQ(web.StartTime, At(42));
  ASSERT_TRUE(web.Network);
  EXPECT_EQ(web.Network->RxBytes, 77u);
  ASSERT_EQ(web.Containers.size(), 1u);  // ".mount" is never a container
  EXPECT_EQ(web.Containers[0].Name, "app");
  ASSERT_EQ(web.VolumeStats.size(), 1u);
  EXPECT_EQ(web.VolumeStats[0].Name, "data");
  const auto& db = by.at("db");
  EXPECT_FALSE(db.Network);  // its infrastructure container has no sample
  // The container "c" was created at 100, but the pod does not borrow that time when its
  // infrastructure container has none.
  EXPECT_TRUE(db.StartTime.IsZero());
  // FixedVolumes answers nullopt for "uid-db", which leaves the list empty and is no error.
  EXPECT_TRUE(db.VolumeStats.empty());
}

// System containers are found by looking up the configured cgroup names among the samples. They
// are reported under fixed names, so "/docker" appears as "runtime", and "/absent", which has no
// entry, is skipped without failing the summary.
TEST(StatsSummary, SystemContainersByCgroupName) {
  auto in = Inputs();
  in.Infos["/corvlet"] = Entry({});
  in.Infos["/docker"] = Entry({});
  in.Cgroups = {.RuntimeCgroupsName = "/docker", .SystemCgroupsName = "/absent", .CorvletCgroupsName = "/corvlet"};
  auto s = BuildSummary(in, nullptr);
  ASSERT_TRUE(s.ok());
  std::set<std::string> names;
  for (const auto& c : s->Node.SystemContainers) {
    names.insert(c.Name);
    EXPECT_FALSE(c.Rootfs);
    EXPECT_FALSE(c.Logs);
  }
  EXPECT_EQ(names, (std::set<std::string>{"corvlet", "runtime"}));
  // Both cgroups are still in Infos, but with no names configured none of them is listed.
  in.Cgroups = {};
  EXPECT_TRUE(BuildSummary(in, nullptr)->Node.SystemContainers.empty());
}

// Available memory is the limit less the working set: 1000 - 300 = 700. A limit of 2^62 still
// counts as a limit; one byte more means unlimited, and the figure is then absent, not 0. The rest
// of the memory statistics must be there in each case.
TEST(StatsSummary, MemoryAvailableClampsAndRespectsTheUnlimitedLine) {
  const sc::FsInfo fs;
  struct Case {
    uint64_t limit, working_set;
    std::optional<uint64_t> available;
  } cases[] = {
      {1000, 300, 700},
      {uint64_t{1} << 62, 0, uint64_t{1} << 62},
      {(uint64_t{1} << 62) + 1, 0, std::nullopt},
      {100, 500, 0},  // working set above the limit: 0, never a wrap
  };
  for (const auto& c : cases) {
    auto st = ContainerInfoV2ToStats("c", Entry({}, c.limit, c.working_set), fs, fs);
    ASSERT_TRUE(st.Memory);
    EXPECT_EQ(st.Memory->AvailableBytes, c.available) << c.limit << " " << c.working_set;
    EXPECT_EQ(st.Memory->PageFaults, 3u);
    EXPECT_EQ(st.Memory->MajorPageFaults, 1u);
  }
}

TEST(StatsSummary, ContainerFileSystems) {
  sc::FsInfo root{.Capacity = 10, .Available = 4, .Inodes = 9, .InodesFree = 3};
  sc::FsInfo image{.Capacity = 20, .Available = 8, .Inodes = 7, .InodesFree = 1};
  auto e = Entry({});
  // The base bytes are the writable layer and the remainder is logs: 30 for Rootfs and 50 - 30 =
  // 20 for Logs. The single inode count, 6, is reported for both.
  e.Stats.back().Filesystem = sc::FsUsage{.TotalUsageBytes = 50, .BaseUsageBytes = 30, .InodeUsage = 6};
  auto st = ContainerInfoV2ToStats("c", e, root, image);
  EXPECT_EQ(st.Rootfs->UsedBytes, 30u);
  // The capacity is the image file system's 20, not the root's 10.
  EXPECT_EQ(st.Rootfs->CapacityBytes, 20u);
  EXPECT_EQ(st.Rootfs->InodesUsed, 6u);
  EXPECT_EQ(st.Logs->UsedBytes, 20u);
  EXPECT_EQ(st.Logs->InodesUsed, 6u);
  e.Stats.back().Filesystem = sc::FsUsage{.TotalUsageBytes = 10, .BaseUsageBytes = 30};
  EXPECT_EQ(ContainerInfoV2ToStats("c", e, root, image).Logs->UsedBytes, 0u);  // total below base
  // Without a sample the four measured parts are absent, while the start time remains because it
  // comes from the spec.
  e.Stats.clear();
  auto bare = ContainerInfoV2ToStats("c", e, root, image);
  EXPECT_FALSE(bare.CPU || bare.Memory || bare.Rootfs || bare.Logs);
  EXPECT_EQ(bare.StartTime, At(100));
}

// The spec decides which metrics are listed and the sample only fills in values. Three are
// declared, so three come out: "never" has no sample and keeps value 0 and a zero time, while
// "unknown" and the oddly named one are dropped with a warning.
TEST(StatsSummary, UserDefinedMetrics) {
  auto e = Entry({});
  e.Spec.CustomMetrics = {{.Name = "reqs", .Type = "cumulative", .Format = "int", .Units = "count"},
                          {.Name = "temp", .Type = "gauge", .Format = "float", .Units = "C"},
                          {.Name = "never", .Type = "gauge", .Format = "float", .Units = ""}};
  // "reqs" has samples at 5, 6 and 6, so both the choice of the newest time and the tie between
  // equal times are tested.
  e.Stats.back().CustomMetrics = {
      {"reqs", {{.Timestamp = At(5), .IntValue = 1}, {.Timestamp = At(6), .IntValue = 2}, {.Timestamp = At(6), .IntValue = 3}}},
      {"temp", {{.Timestamp = At(5), .FloatValue = 21.5}}},
      {"unknown", {{.Timestamp = At(5), .FloatValue = 1}}},
      {"odd\a\u200b", {{.Timestamp = At(5), .FloatValue = 1}}}};
  base::testing::LogCapture log;
  auto st = ContainerInfoV2ToStats("c", e, {}, {});
  // A sample's metric the spec does not declare is named beside what the
  // spec declares and what the sample carries.
  std::vector<std::string> warned;
  // The oddly named metric is warned about as well, so the lines are filtered by name before they
  // are counted.
  for (const auto& l : log.Lines())
    if (l.starts_with("Custom metric \"unknown\"")) warned.push_back(l);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], ::testing::AllOf(::testing::HasSubstr("{Name:reqs Type:cumulative Format:int Units:count}"),
                                          ::testing::HasSubstr("{Name:never Type:gauge"),
                                          ::testing::HasSubstr("unknown:["), ::testing::HasSubstr("temp:[")));
  // Its name is quoted with escapes: a bell by its name, a code point that
  // does not print by its number.
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
    return l.starts_with(R"(Custom metric "odd\a\u200b" has no spec)");
  })) << ::testing::PrintToString(log.Lines());
  std::map<std::string, summary::UserDefinedMetric> by;
  for (const auto& m : st.UserDefinedMetrics) by[m.Descriptor.Name] = m;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["reqs"].Value, 3.0);  // equal time stamps: the later value
  EXPECT_EQ(by["reqs"].Time, At(6));
  EXPECT_EQ(by["temp"].Value, 21.5);
  EXPECT_EQ(by["never"].Value, 0.0);
  EXPECT_TRUE(by["never"].Time.IsZero());
}

// A name declared twice is one metric, with the later declaration: the
// list is merged by name.
TEST(StatsSummary, AMetricDeclaredTwiceIsListedOnce) {
  auto e = Entry({});
  e.Spec.CustomMetrics = {{.Name = "reqs", .Type = "gauge", .Format = "float", .Units = "old"},
                          {.Name = "reqs", .Type = "cumulative", .Format = "int", .Units = "count"}};
  e.Stats.back().CustomMetrics = {{"reqs", {{.Timestamp = At(5), .IntValue = 7}}}};
  auto st = ContainerInfoV2ToStats("c", e, {}, {});
  // Counts the list itself; indexing it by name, as the test above does, would hide a duplicate.
  ASSERT_EQ(st.UserDefinedMetrics.size(), 1u);
  EXPECT_EQ(st.UserDefinedMetrics[0].Descriptor.Units, "count");
  EXPECT_EQ(st.UserDefinedMetrics[0].Value, 7.0);
}

// Unset optionals and an empty metric list must leave no key at all, so that a reader can tell
// "not measured" from 0.
TEST(StatsSummary, JsonLeavesOutWhatWasNotMeasured) {
  summary::ContainerStats c{.Name = "app", .StartTime = At(1)};
  auto json = machinery::reflect::ToJson(c);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("name":"app")"), std::string::npos) << *json;
  EXPECT_EQ(json->find("userDefinedMetrics"), std::string::npos);
  EXPECT_EQ(json->find("cpu"), std::string::npos);
  summary::VolumeStat v{.Fs = {.Time = At(1), .UsedBytes = 5}, .Name = "data"};
  auto vj = machinery::reflect::ToJson(v);
  ASSERT_TRUE(vj.ok());
  EXPECT_NE(vj->find(R"("usedBytes":5)"), std::string::npos) << *vj;
  EXPECT_NE(vj->find(R"("name":"data")"), std::string::npos) << *vj;
  // The members of Fs are written directly into the volume's object, beside "name", with no nested
  // object.
  EXPECT_EQ(vj->find("Fs"), std::string::npos) << *vj;
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::stats
