// The contract's value types: container IDs, pod names and lookups, sync
// results, the collector's policy check and the reference manager.
#include "pkg/corvlet/container/runtime.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/container/container_gc.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/sync_result.h"

namespace unicorv::pkg::corvlet::container {
namespace {

// Covers quote trimming, an empty piece on either side, and the two wrong counts: no separator
// gives one piece, two separators give three.
TEST(ContainerID, ParseString) {
  struct Case {
    std::string in;
    bool ok;
    std::string type, id;
  };
  for (const Case& c : std::vector<Case>{{"\"docker://abc\"", true, "docker", "abc"},
                                         {"docker://", true, "docker", ""},
                                         {"://x", true, "", "x"},
                                         {"docker-abc", false, "", ""},
                                         {"a://b://c", false, "", ""}}) {
    // Starts with non-empty fields so that a partial write by a failed parse would be noticed.
    ContainerID id{"keep", "me"};
    base::Status s = id.ParseString(c.in);
    EXPECT_EQ(s.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(id, (ContainerID{c.type, c.id})) << c.in;
    } else {
      // Plain quotes around the input are enough here because the failing inputs contain nothing
      // that needs escaping.
      EXPECT_EQ(s.message(), "invalid container ID: \"" + c.in + "\"");
      EXPECT_EQ(id, (ContainerID{"keep", "me"})) << "a failed parse leaves the ID as it was";
    }
  }
  // The convenience form returns no error, so an empty ID is the only sign of failure the caller
  // gets.
  EXPECT_TRUE(ParseContainerID("nonsense").IsEmpty());
}

TEST(ContainerID, JSONIsTheQuotedTextForm) {
  ContainerID id{"docker", "a\"b"};
  // The quote inside the ID comes out escaped, while the separator is written as it is.
  EXPECT_EQ(id.MarshalJSON(), "\"docker://a\\\"b\"");
  ContainerID back;
  ASSERT_TRUE(back.UnmarshalJSON(ContainerID{"docker", "abc"}.MarshalJSON()).ok());
  EXPECT_EQ(back, (ContainerID{"docker", "abc"}));
}

TEST(PodFullName, ParseAndFind) {
  auto ok = ParsePodFullName("web_default");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "web");
  EXPECT_EQ(ok->second, "default");
  // One input for each way to fail: no separator, empty name, empty namespace, and one separator
  // too many.
  for (const char* bad : {"web", "_default", "web_", "a_b_c"}) {
    auto r = ParsePodFullName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), std::string("failed to parse the pod full name \"") + bad + "\"");
  }
  Pods pods{std::make_shared<Pod>(Pod{"u1", "a", "ns", {}, {}}), std::make_shared<Pod>(Pod{"u2", "b", "ns", {}, {}})};
  // With an empty full name the lookup goes by UID.
  EXPECT_EQ(FindPod(pods, "", "u2").Name, "b");
  EXPECT_EQ(FindPod(pods, "a_ns", "u2").ID, "u1") << "a full name wins over the UID";
  // The UID "u1" exists, yet the unmatched full name still gives an empty Pod.
  EXPECT_TRUE(FindPod(pods, "zz_ns", "u1").IsEmpty());
}

TEST(PodSyncResult, ErrorTextsAndAggregation) {
  PodSyncResult r;
  r.AddSyncResult(NewSyncResult(kKillPodSandbox, "uid"));
  // A result that was added and never failed counts as success.
  EXPECT_TRUE(r.Error().ok());
  auto start = NewSyncResult(kStartContainer, "web");
  r.AddSyncResult(start);
  // Fails the result after it was added: `r` holds the same object, so its Error() must pick up
  // the change.
  start->Fail(ErrCrashLoopBackOff(), "Back-off 10s");
  EXPECT_EQ(r.Error().message(), "failed to \"StartContainer\" for \"web\" with CrashLoopBackOff: \"Back-off 10s\"\n");
  r.Fail(base::UnknownError("boom"));
  // A single error is printed bare; two are joined by ", " inside brackets, the pod-level one
  // first, each keeping its own trailing newline.
  EXPECT_EQ(r.Error().message(),
            "[failed to SyncPod: boom\n, failed to \"StartContainer\" for \"web\" with CrashLoopBackOff: "
            "\"Back-off 10s\"\n]");
  // The sentinel can still be recognised on the single result, not just in the text.
  EXPECT_TRUE(base::Is(start->Error, kErrCrashLoopBackOff));

  // The other's absent SyncError clears ours.
  PodSyncResult other;
  other.AddSyncResult(NewSyncResult(kConfigPodSandbox, ""));
  r.AddPodSyncResult(other);
  EXPECT_TRUE(r.SyncError.ok());
  // Two results of its own plus one from `other`; the lists are joined even though SyncError is
  // replaced.
  EXPECT_EQ(r.SyncResults.size(), 3u);
}

TEST(ContainerStatuses, SortAndFind) {
  auto at = [](int sec, const char* name, const char* state) {
    auto s = std::make_shared<ContainerStatus>();
    s->Name = name;
    s->State = state;
    // Zero seconds leaves CreatedAt at its default, which stands for an unknown time.
    if (sec) s->CreatedAt = Time(std::chrono::seconds(sec));
    return s;
  };
  PodStatus ps;
  ps.ContainerStatuses = {at(30, "a", kContainerStateRunning), at(0, "b", kContainerStateExited),
                          at(20, "a", kContainerStateExited)};
  // Runs before the sort on purpose: lookup takes the first "a" in list order, here the one
  // created at 30. Once sorted oldest first, it would find the one created at 20.
  EXPECT_EQ(ps.FindContainerStatusByName("a")->CreatedAt, Time(std::chrono::seconds(30)));
  EXPECT_EQ(ps.GetRunningContainerStatuses().size(), 1u);
  SortContainerStatusesByCreationTime(ps.ContainerStatuses);
  EXPECT_EQ(ps.ContainerStatuses[0]->Name, "b") << "a zero creation time sorts first";
  // Times 30, 0, 20 become 0, 20, 30, so the running container ends up last.
  EXPECT_EQ(ps.ContainerStatuses[2]->State, kContainerStateRunning);
}

TEST(RuntimeStatus, ConditionsAndText) {
  RuntimeStatus st;
  EXPECT_EQ(st.GetRuntimeCondition(kRuntimeReady), nullptr);
  st.Conditions = {{kRuntimeReady, true, "", ""}, {kNetworkReady, false, "NetworkPluginNotReady", "cni"}};
  // Compares addresses, so returning a pointer to a copy would fail.
  EXPECT_EQ(st.GetRuntimeCondition(kNetworkReady), &st.Conditions[1]);
  // Empty reasons and messages still print their labels.
  EXPECT_EQ(st.String(),
            "Runtime Conditions: RuntimeReady=true reason: message:, "
            "NetworkReady=false reason:NetworkPluginNotReady message:cni");
}

// A stub for the collector's constructor, which takes a provider.
class ReadySources : public SourcesReadyProvider {
 public:
  bool AllReady() override { return true; }
};

TEST(ContainerGC, RefusesNegativeMinimumAge) {
  ReadySources ready;
  // Zero is the smallest age accepted. The runtime can be null because only construction is
  // tested.
  EXPECT_TRUE(NewContainerGC(nullptr, ContainerGCPolicy{Duration::zero(), 1, 1}, &ready).ok());
  auto r = NewContainerGC(nullptr, ContainerGCPolicy{-std::chrono::seconds(90), 1, 1}, &ready);
  ASSERT_FALSE(r.ok());
  // Minus 90 seconds is printed as minutes and seconds with a single leading sign.
  EXPECT_EQ(r.status().message(), "invalid minimum garbage collection age: -1m30s");
}

TEST(RefManager, SetGetClear) {
  RefManager m;
  ContainerID id{"docker", "a"};
  EXPECT_EQ(m.GetRef(id), nullptr);
  auto ref = std::make_shared<v1::ObjectReference>();
  ref->Name = "web";
  m.SetRef(id, ref);
  EXPECT_EQ(m.GetRef(id)->Name, "web");
  EXPECT_EQ(m.GetRef(ContainerID{"rkt", "a"}), nullptr) << "both fields form the key";
  m.ClearRef(id);
  // Clearing an ID that is already gone must do no harm.
  m.ClearRef(id);
  EXPECT_EQ(m.GetRef(id), nullptr);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::container
