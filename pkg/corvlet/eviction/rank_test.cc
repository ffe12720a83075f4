/*
 * Checks the pod rankings, the resource order and the node reclaim tables against small hand-made
 * pods and statistics. Pods are matched to their statistics by UID, and a pod left out of the
 * lookup stands for one without statistics. Expected orders are compared by pod name, which equals
 * the UID. A counting fake plays both collectors, to show which reclaim steps run and what they
 * report.
 */
#include "pkg/corvlet/eviction/rank.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;

constexpr uint64_t kMi = 1 << 20;

// The arguments select the QoS class: none gives best effort, a request alone gives burstable, and
// a limit also sets equal CPU request and limit, so that an equal memory request and limit make
// the pod guaranteed.
v1::Pod MakePod(std::string uid, std::string request = "", std::string limit = "") {
  v1::Pod p;
  p.ObjectMeta.UID = p.ObjectMeta.Name = uid;
  v1::Container c{.Name = "c"};
  if (!request.empty()) c.Resources.Requests["memory"] = *ParseQuantity(request);
  if (!limit.empty()) {
    c.Resources.Limits["memory"] = *ParseQuantity(limit);
    c.Resources.Limits["cpu"] = *ParseQuantity("1");
    c.Resources.Requests["cpu"] = *ParseQuantity("1");
  }
  p.Spec.Containers.push_back(c);
  return p;
}

stats::PodStats Stats(std::string uid, uint64_t working_set, uint64_t rootfs = 0, uint64_t logs = 0) {
  stats::PodStats s;
  s.PodRef.UID = uid;
  stats::ContainerStats c;
  c.Memory = stats::MemoryStats{.WorkingSetBytes = working_set};
  // Inodes follow from bytes at one per Mi, so 300Mi of root usage is also 300 inodes and byte and
  // inode rankings agree.
  c.Rootfs = stats::FsStats{.UsedBytes = rootfs, .InodesUsed = rootfs / kMi};
  c.Logs = stats::FsStats{.UsedBytes = logs, .InodesUsed = logs / kMi};
  s.Containers.push_back(c);
  return s;
}

std::vector<std::string> Names(const std::vector<const v1::Pod*>& pods) {
  std::vector<std::string> out;
  for (auto* p : pods) out.push_back(p->ObjectMeta.Name);
  return out;
}

TEST(EvictionRank, Priority) {
  // Memory starts last and must move to the front, while the other two keep their relative order.
  std::vector<std::string> r = {"nodefs", "imagefs", "memory"};
  SortByEvictionPriority(r);
  EXPECT_EQ(r, (std::vector<std::string>{"memory", "nodefs", "imagefs"}));
}

TEST(EvictionRank, MemoryByQOSThenUsageAboveRequest) {
  v1::Pod guaranteed = MakePod("guaranteed", "1Mi", "1Mi");
  v1::Pod over = MakePod("burst-600-of-500", "500Mi");
  v1::Pod noreq = MakePod("burst-300-no-request", "");
  // A CPU request makes this pod burstable while it still has no memory request, so all of its
  // 300Mi counts as excess.
  noreq.Spec.Containers[0].Resources.Requests["cpu"] = *ParseQuantity("100m");
  v1::Pod be_stats = MakePod("be-stats");
  v1::Pod be_none = MakePod("be-no-stats");
  // The guaranteed pod is almost 4000Mi over its request and still goes last, as usage is compared
  // only within a class. Among the burstable ones an excess of 300Mi beats 100Mi, although the
  // other pod uses more in total.
  StatsFunc stats({Stats("guaranteed", 4000 * kMi), Stats("burst-600-of-500", 600 * kMi),
                   Stats("burst-300-no-request", 300 * kMi), Stats("be-stats", 1 * kMi)});
  std::vector<const v1::Pod*> pods = {&guaranteed, &over, &noreq, &be_stats, &be_none};
  RankMemoryPressure(pods, stats);
  EXPECT_EQ(Names(pods), (std::vector<std::string>{"be-no-stats", "be-stats", "burst-300-no-request",
                                                   "burst-600-of-500", "guaranteed"}));
}

TEST(EvictionRank, DiskClassesFollowImageFs) {
  v1::Pod layers = MakePod("layers"), logs = MakePod("logs");
  StatsFunc stats({Stats("layers", 0, 300 * kMi, 0), Stats("logs", 0, 0, 100 * kMi)});
  for (bool dedicated : {false, true}) {
    auto table = BuildResourceToRankFunc(dedicated);
    std::vector<const v1::Pod*> pods = {&logs, &layers};
    table["nodefs"](pods, stats);
    // On a shared file system 300Mi of layers outweighs 100Mi of logs. With a dedicated one the
    // node counts only the logs, so the layers pod drops to zero there.
    EXPECT_EQ(pods[0]->ObjectMeta.Name, dedicated ? "logs" : "layers") << dedicated;
    pods = {&logs, &layers};
    table["imagefsInodes"](pods, stats);
    // The layers pod leads in both cases: 300 inodes against 100 when shared, and 300 against 0
    // when dedicated.
    EXPECT_EQ(pods[0]->ObjectMeta.Name, "layers") << dedicated;
  }
}

// Pods without statistics rank ahead of those with them and tie among
// themselves, so every comparison is an order the sort can rely on.
TEST(EvictionRank, PodsWithoutStatisticsTieAmongThemselves) {
  // The vector is filled before pointers to its elements are taken further down; adding to it
  // later could move the pods and leave those pointers dangling.
  std::vector<v1::Pod> none;
  for (int i = 0; i < 40; ++i) none.push_back(MakePod("none-" + std::to_string(i)));
  v1::Pod small = MakePod("small"), big = MakePod("big");
  StatsFunc stats({Stats("small", 1 * kMi, 1 * kMi), Stats("big", 9 * kMi, 9 * kMi)});
  auto check = [&](const char* what, const CmpFunc& cmp) {
    SCOPED_TRACE(what);
    // Equal answers in both directions, and for a pod against itself, are what a strict weak
    // ordering requires of two pods without statistics.
    EXPECT_EQ(cmp(none[0], none[0]), 0);
    EXPECT_EQ(cmp(none[0], none[1]), 0);
    EXPECT_EQ(cmp(none[1], none[0]), 0);
    EXPECT_EQ(cmp(none[0], small), -1);
    EXPECT_EQ(cmp(small, none[0]), 1);
    EXPECT_EQ(cmp(big, small), -1);
  };
  check("memory", MemoryCmp(stats));
  check("disk", DiskCmp(stats, {kFsStatsRoot}, kResourceDisk));
  for (auto& [resource, rank] : BuildResourceToRankFunc(false)) {
    SCOPED_TRACE(resource);
    // The expected last pod goes in first and the bigger one last, so the order at the end has to
    // come from the ranking and not from the input.
    std::vector<const v1::Pod*> pods = {&small};
    for (auto& p : none) pods.push_back(&p);
    pods.push_back(&big);
    rank(pods, stats);
    ASSERT_EQ(pods.size(), none.size() + 2);
    for (size_t i = 0; i < none.size(); ++i) EXPECT_TRUE(pods[i]->ObjectMeta.Name.starts_with("none-")) << i;
    EXPECT_EQ(pods[none.size()]->ObjectMeta.Name, "big");
    EXPECT_EQ(pods.back()->ObjectMeta.Name, "small");
  }
}

struct FakeGC : ImageGC, ContainerGC {
  int images = 0, containers = 0;
  std::pair<int64_t, base::Status> DeleteUnusedImages() override {
    ++images;
    // A byte count together with an error stands for a cleanup that freed something before it
    // failed.
    return {1000, base::UnknownError("partial")};
  }
  base::Status DeleteAllUnusedContainers() override {
    ++containers;
    return base::OkStatus();
  }
};

TEST(EvictionRank, NodeReclaim) {
  FakeGC gc;
  auto dedicated = BuildResourceToNodeReclaimFuncs(&gc, &gc, true);
  EXPECT_TRUE(dedicated["nodefs"].empty());
  EXPECT_TRUE(dedicated["nodefsInodes"].empty());
  // Memory has no node-level step, so the table has no key for it at all.
  EXPECT_FALSE(dedicated.contains("memory"));
  auto shared = BuildResourceToNodeReclaimFuncs(&gc, &gc, false);
  ASSERT_EQ(shared["nodefs"].size(), 2u);
  // Building the tables runs nothing. This first call is what brings the container counter to 1.
  EXPECT_TRUE(shared["nodefs"][0]().freed.IsZero());
  EXPECT_EQ(gc.containers, 1);
  auto bytes = shared["imagefs"][1]();
  EXPECT_EQ(bytes.freed.Value(), 1000) << "reported also with an error";
  EXPECT_FALSE(bytes.error.ok());
  // The fake still reports 1000 bytes here, but the inode variant gives zero. It is the second
  // image cleanup after the one above, hence the count of 2.
  EXPECT_TRUE(shared["imagefsInodes"][1]().freed.IsZero());
  EXPECT_EQ(gc.images, 2);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::eviction
