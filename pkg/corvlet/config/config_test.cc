/*
 * Feeds hand-built pod sets to PodStorage and PodConfig and checks which operations come out on
 * the update queue. Most tests hand a complete set to Merge and then empty the queue with Drain,
 * so what they compare stems from that one merge, while the pods kept in the storage are what the
 * next set is measured against. This works on a single thread because the queue's room of 50 is
 * far above the one or two updates such a merge yields. The PodConfig tests send through channels
 * instead, where a merge can block on a full queue.
 */
#include "pkg/corvlet/config/config.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// Two calls with the same arguments give equal but separate pods, so a test can change one field
// of the second and know it is the only difference from the pod sent before.
PodPtr MakePod(const std::string& name, const std::string& uid) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = name;
  p->ObjectMeta.Namespace = "default";
  p->ObjectMeta.UID = uid;
  p->Spec.RestartPolicy = "Always";
  p->Spec.DNSPolicy = "ClusterFirst";
  p->Spec.NodeName = "node1";
  v1::Container c;
  c.Name = "c";
  c.Image = "busybox";
  c.ImagePullPolicy = "Always";
  c.TerminationMessagePolicy = "File";
  p->Spec.Containers.push_back(c);
  return p;
}

// The Source field stays "test" even when the set goes through the "file" or "api" channel;
// SeenAllSources is expected to count it under the channel's name.
types::PodUpdate Set(std::vector<PodPtr> pods) {
  return types::PodUpdate{.Pods = std::move(pods), .Op = types::PodOperation::SET, .Source = "test"};
}

struct Seen {
  types::PodOperation op;
  std::vector<std::string> names;
};

// What one merge put on the queue, in order.
std::vector<Seen> Drain(UpdateQueue& q) {
  std::vector<Seen> out;
  // Ends as soon as nothing is waiting, without needing a close, so it must run after Merge has
  // returned.
  while (auto u = q.TryTake()) {
    Seen s{u->Op, {}};
    for (const auto& p : u->Pods) s.names.push_back(p->ObjectMeta.Name);
    out.push_back(s);
  }
  return out;
}

class CorvletMergeTest : public ::testing::Test {
 protected:
  std::vector<Seen> Merge(std::vector<PodPtr> pods) {
    EXPECT_TRUE(storage_.Merge("test", Set(std::move(pods))).ok());
    return Drain(*q_);
  }
  // Declared before storage_, whose initialiser reads it; members are built in declaration order.
  std::shared_ptr<UpdateQueue> q_ = std::make_shared<UpdateQueue>(kUpdateQueueRoom);
  PodStorage storage_{q_, nullptr};
};

// The main loop records a source only when an update from it arrives, so a source without pods
// must still announce itself once. The second empty set changes nothing and stays silent.
TEST_F(CorvletMergeTest, FirstEmptySetIsAnEmptyAddOnce) {
  auto first = Merge({});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].op, types::PodOperation::ADD);
  EXPECT_TRUE(first[0].names.empty());
  EXPECT_TRUE(Merge({}).empty());
}

// Pods are matched by UID: "1" is missing from the second set and "2" is new, which gives two
// updates, the REMOVE ahead of the ADD.
TEST_F(CorvletMergeTest, ReplacedPodIsRemovedThenAdded) {
  Merge({MakePod("a", "1")});
  auto got = Merge({MakePod("b", "2")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op, types::PodOperation::REMOVE);
  EXPECT_EQ(got[0].names, std::vector<std::string>{"a"});
  EXPECT_EQ(got[1].op, types::PodOperation::ADD);
  EXPECT_EQ(got[1].names, std::vector<std::string>{"b"});
}

TEST_F(CorvletMergeTest, ChangesAndWhatTheyBecome) {
  struct Case {
    const char* what;
    std::function<void(v1::Pod&)> change;
    std::optional<types::PodOperation> want;  // none: nothing sent
  } cases[] = {
      {"status only", [](v1::Pod& p) { p.Status.Phase = "Running"; }, types::PodOperation::RECONCILE},
      {"label", [](v1::Pod& p) { p.ObjectMeta.Labels["x"] = "y"; }, types::PodOperation::UPDATE},
      {"annotation", [](v1::Pod& p) { p.ObjectMeta.Annotations["x"] = "y"; }, types::PodOperation::UPDATE},
      {"deletion", [](v1::Pod& p) { p.ObjectMeta.DeletionTimestamp = metav1::Now(); }, types::PodOperation::DELETE},
      {"deletion and label",
       [](v1::Pod& p) {
         // Two changes at once still yield a single DELETE, with no UPDATE beside it.
         p.ObjectMeta.DeletionTimestamp = metav1::Now();
         p.ObjectMeta.Labels["x"] = "z";
       },
       types::PodOperation::DELETE},
      {"mirror annotation", [](v1::Pod& p) { p.ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = "h"; },
       std::nullopt},
      {"seen annotation", [](v1::Pod& p) { p.ObjectMeta.Annotations[types::kConfigFirstSeenAnnotationKey] = "t"; },
       std::nullopt},
      {"nothing", [](v1::Pod&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = std::make_shared<UpdateQueue>(kUpdateQueueRoom);
    PodStorage storage(q, nullptr);
    ASSERT_TRUE(storage.Merge("test", Set({MakePod("a", "1")})).ok());
    // Discards the ADD of the first set, so the next Drain holds only what the change caused.
    Drain(*q);
    // The stored pod carries source and first-seen annotations that this one lacks; the "nothing"
    // case shows that this difference alone sends no update.
    PodPtr next = MakePod("a", "1");
    c.change(*next);
    ASSERT_TRUE(storage.Merge("test", Set({next})).ok());
    auto got = Drain(*q);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].op, *c.want) << c.what;
  }
}

TEST_F(CorvletMergeTest, AnnotatesAndKeepsFirstSeen) {
  Merge({MakePod("a", "1")});
  auto first = storage_.MergedState();
  ASSERT_EQ(first.size(), 1u);
  const auto& a = first[0]->ObjectMeta.Annotations;
  EXPECT_EQ(a.at(types::kConfigSourceAnnotationKey), "test");
  std::string seen = a.at(types::kConfigFirstSeenAnnotationKey);
  PodPtr changed = MakePod("a", "1");
  // A real change, so that the pod is applied again and its first-seen time has to be carried
  // over.
  changed->ObjectMeta.Labels["x"] = "y";
  Merge({changed});
  EXPECT_EQ(storage_.MergedState()[0]->ObjectMeta.Annotations.at(types::kConfigFirstSeenAnnotationKey), seen);
}

TEST_F(CorvletMergeTest, DuplicateNameKeepsTheFirstAndInvalidLaterIsRemoved) {
  // The UIDs differ but namespace and name are the same, which is what makes the second a
  // duplicate.
  auto got = Merge({MakePod("a", "1"), MakePod("a", "2")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].names, std::vector<std::string>{"a"});
  ASSERT_EQ(storage_.MergedState()[0]->ObjectMeta.UID, "1");
  PodPtr bad = MakePod("a", "1");
  bad->Spec.Containers.clear();  // a pod without containers is invalid
  // The invalid pod is filtered out of the set, so UID "1" counts as missing and its stored pod
  // goes.
  got = Merge({bad});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, types::PodOperation::REMOVE);
}

// The api server's sets carry every pod of the node again after each
// change; a pod at the version last applied is left as it is, anything
// else is checked and applied as from any source.
TEST(CorvletApiSetTest, PodsAtTheirAppliedVersionStayAsTheyAre) {
  auto q = std::make_shared<UpdateQueue>(kUpdateQueueRoom);
  PodStorage storage(q, nullptr);
  auto at = [](const std::string& name, const std::string& uid, const std::string& rv) {
    PodPtr p = MakePod(name, uid);
    p->ObjectMeta.ResourceVersion = rv;
    return p;
  };
  auto set = [&](std::vector<PodPtr> pods) {
    EXPECT_TRUE(storage.Merge(types::kApiserverSource,
                              types::PodUpdate{std::move(pods), types::PodOperation::SET, types::kApiserverSource})
                    .ok());
    return Drain(*q);
  };
  auto ops = [](const std::vector<Seen>& got) {
    // Seen has no equality operator; pairs and vectors do, so a whole result can be compared at
    // once.
    std::vector<std::pair<types::PodOperation, std::vector<std::string>>> out;
    for (const auto& s : got) out.emplace_back(s.op, s.names);
    return out;
  };
  using Ops = std::vector<std::pair<types::PodOperation, std::vector<std::string>>>;
  // Never applied, so its unchanged version "5" never lets it skip the check.
  PodPtr bad = at("bad", "9", "5");
  bad->Spec.Containers.clear();
  EXPECT_EQ(ops(set({at("a", "1", "5"), at("b", "2", "5"), bad})),
            (Ops{{types::PodOperation::ADD, {"a", "b"}}}));
  std::string seen = storage.MergedState()[0]->ObjectMeta.Annotations.at(types::kConfigFirstSeenAnnotationKey);

  PodPtr running = at("b", "2", "6");
  running->Status.Phase = "Running";
  // The invalid pod is checked again at every set, as before it was ever seen.
  EXPECT_EQ(ops(set({at("a", "1", "5"), running, bad})), (Ops{{types::PodOperation::RECONCILE, {"b"}}}));
  // "b" was applied at version "6" by the previous set, so now both valid pods are at their
  // applied versions.
  EXPECT_TRUE(set({at("a", "1", "5"), running, bad}).empty());
  PodPtr labelled = at("a", "1", "7");
  labelled->ObjectMeta.Labels["x"] = "y";
  // Leaving out "bad" brings no REMOVE, because it was never stored.
  EXPECT_EQ(ops(set({labelled, running})), (Ops{{types::PodOperation::UPDATE, {"a"}}}));
  for (const auto& p : storage.MergedState()) {
    if (p->ObjectMeta.UID == "1") {
      EXPECT_EQ(p->ObjectMeta.Labels.at("x"), "y");
      EXPECT_EQ(p->ObjectMeta.Annotations.at(types::kConfigFirstSeenAnnotationKey), seen);
    }
    // "b" was skipped as unchanged in the last set; skipping must keep its stored state, not drop
    // it.
    if (p->ObjectMeta.UID == "2") EXPECT_EQ(p->Status.Phase, "Running");
  }

  // An unchanged pod whose name an earlier pod of the set now takes is a
  // duplicate like any other.
  EXPECT_EQ(ops(set({at("b", "3", "8"), labelled, running})),
            (Ops{{types::PodOperation::REMOVE, {"b"}}, {types::PodOperation::ADD, {"b"}}}));
  // UIDs "1" and "3" remain; "2" lost its name to "3", which came earlier in the set.
  ASSERT_EQ(storage.MergedState().size(), 2u);
  // Gone and back at the same version: added afresh.
  EXPECT_EQ(ops(set({labelled})), (Ops{{types::PodOperation::REMOVE, {"b"}}}));
  // The version applied for UID "2" must be forgotten when the pod leaves, or its return at "6"
  // would pass for unchanged and send no ADD.
  EXPECT_EQ(ops(set({labelled, running})), (Ops{{types::PodOperation::ADD, {"b"}}}));
}

TEST_F(CorvletMergeTest, RefusesOperationsSourcesMayNotSend) {
  // Uses up the empty first ADD, so an empty queue below can only mean that the operation was
  // refused. Merge still returns ok for it.
  Merge({});
  for (auto op : {types::PodOperation::RECONCILE, static_cast<types::PodOperation>(9)}) {
    ASSERT_TRUE(storage_.Merge("test", types::PodUpdate{{MakePod("a", "1")}, op, "test"}).ok());
    EXPECT_TRUE(Drain(*q_).empty());
    EXPECT_TRUE(storage_.MergedState().empty());
  }
}

TEST(CorvletPodConfigTest, SeenAllSourcesNeedsASetFromEachAndTheLoopsRecord) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(6);
  base::testing::LogCapture log;
  PodConfig cfg(nullptr);
  SendFunc file = cfg.Channel("file");
  SendFunc api = cfg.Channel("api");
  EXPECT_FALSE(cfg.SeenAllSources({}));
  ASSERT_TRUE(file(Set({})));
  // Waits for the update, so the check that follows runs after the set has come through the merge.
  auto u = cfg.Updates().Take();
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(cfg.SeenAllSources({"file"}));
  ASSERT_TRUE(api(Set({})));
  ASSERT_TRUE(cfg.Updates().Take().has_value());
  // Both sources have sent by now, but the loop's own record still lacks "api"; either half alone
  // is not enough.
  EXPECT_FALSE(cfg.SeenAllSources({"file"}));
  EXPECT_TRUE(cfg.SeenAllSources({"file", "api"}));
  base::SetVerbosity(verbosity);
  // The sources and the seen set as lists, sorted.
  EXPECT_TRUE(log.Has("Looking for [api file], have seen []"));
  EXPECT_TRUE(log.Has("Looking for [api file], have seen [file]"));
  EXPECT_TRUE(log.Has("Looking for [api file], have seen [api file]"));
}

TEST(CorvletPodConfigTest, ClosingWakesABlockedSource) {
  PodConfig cfg(nullptr);
  SendFunc src = cfg.Channel("file");
  // Fill the queue, then one more set blocks inside the merge until Close.
  std::thread t([&] {
    // The first set queues one ADD, each later one a REMOVE and an ADD. After 25 sets the queue
    // holds 49; the 26th adds its REMOVE and blocks on its ADD, well before the 52 sets run out.
    for (size_t i = 0; i < kUpdateQueueRoom + 2; ++i) {
      if (!src(Set({MakePod("p" + std::to_string(i), std::to_string(i))}))) return;
    }
  });
  while (cfg.Updates().size() < kUpdateQueueRoom) std::this_thread::yield();
  cfg.Close();
  // Returning from here is the check itself: if Close left the sender waiting, the test would
  // hang.
  t.join();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config
