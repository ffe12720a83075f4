/*
 * Tests the volume predicates, mostly through tables in which each case builds a fresh node and
 * pod and checks the fit, the error text and the failure reason. Small builders make the volumes,
 * and FakeVolumes stands in for both lookup interfaces with in-memory maps. The node affinity test
 * also switches a process-wide feature gate, so its fixture turns the gate off again afterwards.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/features/features.h"
#include "plugin/pkg/scheduler/algorithm/predicates/fit_test_util.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {
namespace {

using algorithm::testing::InfoOf;
using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;
using testing::Texts;

// `pd` is the disk's identity for the predicates; the volume's Name is not compared by any of
// them.
v1::Volume GCE(const std::string& pd, bool ro) {
  v1::Volume v;
  v.Name = "gce-" + pd;
  v.VolumeSource.GCEPersistentDisk = v1::GCEPersistentDiskVolumeSource{pd, "", 0, ro};
  return v;
}
v1::Volume EBS(const std::string& id, bool ro) {
  v1::Volume v;
  v.Name = "ebs-" + id;
  v.VolumeSource.AWSElasticBlockStore = v1::AWSElasticBlockStoreVolumeSource{id, "", 0, ro};
  return v;
}
// All volumes made here share the Name "rbd", which does no harm because conflicts are decided by
// monitors, pool, image and ReadOnly.
v1::Volume RBD(std::vector<std::string> monitors, const std::string& pool, const std::string& image, bool ro) {
  v1::Volume v;
  v.Name = "rbd";
  v1::RBDVolumeSource s;
  s.CephMonitors = std::move(monitors);
  s.RBDPool = pool;
  s.RBDImage = image;
  s.ReadOnly = ro;
  v.VolumeSource.RBD = s;
  return v;
}
// The portal is a parameter so that a case can vary it while the IQN stays the same, which must
// still conflict.
v1::Volume ISCSI(const std::string& iqn, const std::string& portal, bool ro) {
  v1::Volume v;
  v.Name = "iscsi";
  v1::ISCSIVolumeSource s;
  s.IQN = iqn;
  s.TargetPortal = portal;
  s.ReadOnly = ro;
  v.VolumeSource.ISCSI = s;
  return v;
}
// An empty name is allowed and is how the count test reaches the "had no name" error.
v1::Volume Claim(const std::string& name) {
  v1::Volume v;
  v.Name = "claim-" + name;
  v.VolumeSource.PersistentVolumeClaim = v1::PersistentVolumeClaimVolumeSource{name, false};
  return v;
}

// Each case puts one volume on the node and asks for another. The pairs cover each kind's own
// sharing rule: two read-only mounts may share a disk, except for EBS, and RBD also needs a common
// monitor before it conflicts.
TEST(NoDiskConflictTest, Table) {
  struct Case {
    const char* name;
    v1::Volume existing, wanted;
    bool fits;
  };
  const Case cases[] = {
      {"gce both read-only", GCE("a", true), GCE("a", true), true},
      {"gce one read-write", GCE("a", true), GCE("a", false), false},
      {"gce other disk", GCE("a", false), GCE("b", false), true},
      {"ebs conflicts even read-only", EBS("a", true), EBS("a", true), false},
      {"ebs other volume", EBS("a", false), EBS("b", false), true},
      {"rbd shared monitor, pool and image", RBD({"m1", "m2"}, "p", "i", false), RBD({"m2"}, "p", "i", false), false},
      {"rbd no common monitor", RBD({"m1"}, "p", "i", false), RBD({"m2"}, "p", "i", false), true},
      {"rbd both read-only", RBD({"m1"}, "p", "i", true), RBD({"m1"}, "p", "i", true), true},
      {"iscsi same iqn, other portal", ISCSI("iqn.a", "1.2.3.4", false), ISCSI("iqn.a", "5.6.7.8", false), false},
      {"iscsi both read-only", ISCSI("iqn.a", "p", true), ISCSI("iqn.a", "p", true), true},
      {"claims never conflict", Claim("c"), Claim("c"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node holds just the case's one placed pod, so no case can affect the next.
    auto info = InfoOf(NodeBuilder("n").Build(), {PodBuilder("old").Volume(c.existing).Build()});
    auto r = NoDiskConflict(*PodBuilder("new").Volume(c.wanted).Build(), nullptr, info.get());
    EXPECT_EQ(r.fit, c.fits);
    // The whole list is compared, so a second reason would fail the test as well as a wrong one.
    if (!c.fits) {
      EXPECT_EQ(Texts(r), std::vector<std::string>{"NoDiskConflict"});
    }
  }
}

// One object implements both lookups, so tests pass the same pointer for both arguments of a
// predicate factory. Entries must be added before the predicate call that reads them.
class FakeVolumes : public PersistentVolumeInfo, public PersistentVolumeClaimInfo {
 public:
  // `set` edits the volume before it is stored as const; left out, the volume has no source,
  // labels or annotations. Adding a name again replaces the earlier volume.
  void AddVolume(const std::string& name, std::function<void(v1::PersistentVolume*)> set = {}) {
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = name;
    if (set) set(&pv);
    pvs_[name] = std::make_shared<const v1::PersistentVolume>(pv);
  }
  // An empty `volume` makes an unbound claim. The volume's name is not checked, so a claim can
  // point at one that was never added.
  void AddClaim(const std::string& name, const std::string& volume) {
    v1::PersistentVolumeClaim pvc;
    pvc.ObjectMeta.Name = name;
    pvc.ObjectMeta.Namespace = "default";
    pvc.Spec.VolumeName = volume;
    pvcs_[name] = std::make_shared<const v1::PersistentVolumeClaim>(pvc);
  }
  base::Result<PersistentVolumeRef> GetPersistentVolumeInfo(const std::string& name) const override {
    auto it = pvs_.find(name);
    // A missing entry is an error and not a null pointer, so the tests exercise the failed-lookup
    // paths of the predicates and not their null checks.
    if (it == pvs_.end()) return base::NotFound("persistentvolume \"" + name + "\" not found");
    return it->second;
  }
  base::Result<PersistentVolumeClaimRef> GetPersistentVolumeClaimInfo(const std::string& ns,
                                                                      const std::string& name) const override {
    auto it = pvcs_.find(name);
    // Claims are keyed by name alone and exist only in "default"; a pod in another namespace finds
    // none.
    if (ns != "default" || it == pvcs_.end()) return base::NotFound("persistentvolumeclaim \"" + name + "\" not found");
    return it->second;
  }

 private:
  std::map<std::string, PersistentVolumeRef> pvs_;
  std::map<std::string, PersistentVolumeClaimRef> pvcs_;
};

// Covers the limit itself, repeated disks, other kinds, claims and placeholders, all with a limit
// of 3 EBS disks.
TEST(MaxPDVolumeCountTest, Table) {
  auto vols = std::make_shared<FakeVolumes>();
  vols->AddVolume("pv-ebs", [](v1::PersistentVolume* pv) {
    pv->Spec.PersistentVolumeSource.AWSElasticBlockStore = v1::AWSElasticBlockStoreVolumeSource{"ebs-pv", "", 0, false};
  });
  vols->AddVolume("pv-gce", [](v1::PersistentVolume* pv) {
    pv->Spec.PersistentVolumeSource.GCEPersistentDisk = v1::GCEPersistentDiskVolumeSource{"gce-pv", "", 0, false};
  });
  // The claims cover the outcomes of a lookup: bound to the counted kind, bound to another kind,
  // not bound, and bound to a volume that cannot be found. The names "nope", "gone1" and "gone2"
  // in the table are never added, so there the claim lookup itself fails.
  vols->AddClaim("bound-ebs", "pv-ebs");
  vols->AddClaim("bound-gce", "pv-gce");
  vols->AddClaim("unbound", "");
  vols->AddClaim("lost-pv", "pv-missing");
  auto predicate = NewMaxPDVolumeCountPredicate(AWSElasticBlockStoreFilter, 3, vols, vols);

  // Puts all the volumes on a single pod. The checker merges the disks of all placed pods into one
  // set, so how they are split between pods would not change the count.
  auto on_node = [](std::vector<v1::Volume> vs) {
    PodBuilder b("old");
    for (auto& v : vs) b.Volume(v);
    return b.Build();
  };
  // An empty `error` means none is expected; a case with an error text also has `fits` false.
  struct Case {
    const char* name;
    std::vector<v1::Volume> placed;
    std::vector<v1::Volume> wanted;
    bool fits;
    std::string error;
  };
  // Three EBS disks on the node leave room for none: one more makes 3 + 1 = 4 and fails. A missing
  // claim is such a disk: with "a" placed, "nope", "b" and "c" add three and give 4. On the node,
  // "gone1", "gone2" and "a" already make 3, so "b" is one too many.
  const Case cases[] = {
      {"no volumes", {EBS("a", false), EBS("b", false), EBS("c", false)}, {}, true, ""},
      {"reaching the limit fits", {EBS("a", false), EBS("b", false)}, {EBS("c", false)}, true, ""},
      {"one past the limit", {EBS("a", false), EBS("b", false), EBS("c", false)}, {EBS("d", false)}, false, ""},
      {"a disk already on the node costs nothing",
       {EBS("a", false), EBS("b", false), EBS("c", false)}, {EBS("a", false)}, true, ""},
      {"one new and one present at the limit", {EBS("a", false), EBS("b", false)}, {EBS("a", false), EBS("c", false)},
       true, ""},
      {"two new past the limit", {EBS("a", false), EBS("b", false)}, {EBS("c", false), EBS("d", false)}, false, ""},
      {"other kinds are not counted", {EBS("a", false), EBS("b", false), EBS("c", false)}, {GCE("x", false)}, true, ""},
      {"a bound claim counts its volume's disk", {EBS("a", false), EBS("b", false), EBS("c", false)},
       {Claim("bound-ebs")}, false, ""},
      {"a claim bound to another kind is not counted", {EBS("a", false), EBS("b", false), EBS("c", false)},
       {Claim("bound-gce")}, true, ""},
      {"a missing claim counts as one more disk", {EBS("a", false), EBS("b", false), EBS("c", false)},
       {Claim("nope")}, false, ""},
      {"a missing volume counts as one more disk", {EBS("a", false), EBS("b", false), EBS("c", false)},
       {Claim("lost-pv")}, false, ""},
      {"volumes after a missing claim are still counted", {EBS("a", false)},
       {Claim("nope"), EBS("b", false), EBS("c", false)}, false, ""},
      {"placeholders on the node count too", {Claim("gone1"), Claim("gone2"), EBS("a", false)}, {EBS("b", false)},
       false, ""},
      {"an unbound claim is an error", {}, {Claim("unbound")}, false, "PersistentVolumeClaim is not bound: \"unbound\""},
      {"a claim without name is an error", {}, {Claim("")}, false, "PersistentVolumeClaim had no name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InfoOf(NodeBuilder("n").Build(), {on_node(c.placed)});
    PodBuilder b("new");
    for (const auto& v : c.wanted) b.Volume(v);
    auto r = predicate(*b.Build(), nullptr, info.get());
    // Comparing the message in every case also proves that cases without an error text ended
    // without one.
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.fit, c.fits);
    // A reason is expected only when the limit was exceeded; error cases are judged by their
    // message.
    if (!c.fits && c.error.empty()) {
      EXPECT_EQ(Texts(r), std::vector<std::string>{"MaxVolumeCount"});
    }
  }
}

// Checks label agreement between the node and bound volumes, and which checks come before any
// claim is read.
TEST(VolumeZoneTest, Table) {
  auto vols = std::make_shared<FakeVolumes>();
  // These texts must equal the label constants the predicate looks for. Otherwise it would see no
  // zone labels on the node and every pod would fit.
  const std::string zone = "failure-domain.beta.corvane.internal/zone";
  const std::string region = "failure-domain.beta.corvane.internal/region";
  // Capturing by reference is fine because AddVolume runs the function before it returns.
  vols->AddVolume("pv-a", [&](v1::PersistentVolume* pv) { pv->ObjectMeta.Labels[zone] = "a"; });
  // Carries both labels so that a node with only the matching zone still fails, on the region.
  vols->AddVolume("pv-a-r1", [&](v1::PersistentVolume* pv) {
    pv->ObjectMeta.Labels[zone] = "a";
    pv->ObjectMeta.Labels[region] = "r1";
  });
  vols->AddVolume("pv-plain");
  vols->AddClaim("c-a", "pv-a");
  vols->AddClaim("c-a-r1", "pv-a-r1");
  vols->AddClaim("c-plain", "pv-plain");
  vols->AddClaim("unbound", "");
  auto predicate = NewVolumeZonePredicate(vols, vols);
  struct Case {
    const char* name;
    NodeBuilder node;
    std::vector<v1::Volume> volumes;
    bool fits;
    std::string error;
  };
  // The node without labels is paired with a missing claim on purpose: the case fits only because
  // the predicate returns before it looks up claims. The same claim on a labelled node gives the
  // lookup's error, passed on unchanged.
  const Case cases[] = {
      {"same zone", NodeBuilder("n").Label(zone, "a"), {Claim("c-a")}, true, ""},
      {"other zone", NodeBuilder("n").Label(zone, "b"), {Claim("c-a")}, false, ""},
      {"node without the volume's region", NodeBuilder("n").Label(zone, "a"), {Claim("c-a-r1")}, false, ""},
      {"node without zone labels fits anything", NodeBuilder("n"), {Claim("c-a"), Claim("missing")}, true, ""},
      {"volume without zone labels", NodeBuilder("n").Label(zone, "b"), {Claim("c-plain")}, true, ""},
      {"non-claim volumes never constrain", NodeBuilder("n").Label(zone, "b"), {GCE("x", false)}, true, ""},
      {"missing claim", NodeBuilder("n").Label(zone, "a"), {Claim("missing")}, false,
       "persistentvolumeclaim \"missing\" not found"},
      {"unbound claim", NodeBuilder("n").Label(zone, "a"), {Claim("unbound")}, false,
       "PersistentVolumeClaim is not bound: \"unbound\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No placed pods are needed, since this predicate reads only the node's labels and the new
    // pod's volumes.
    auto info = InfoOf(c.node.Build());
    PodBuilder b("p");
    for (const auto& v : c.volumes) b.Volume(v);
    auto r = predicate(*b.Build(), nullptr, info.get());
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.fit, c.fits);
    if (!c.fits && c.error.empty()) {
      EXPECT_EQ(Texts(r), std::vector<std::string>{"NoVolumeZoneConflict"});
    }
  }
  // This info has no node set. A pod with a claim gets an error, while a pod without volumes fits,
  // which fixes the order of the two tests in the predicate.
  NodeInfo no_node;
  EXPECT_EQ(predicate(*PodBuilder("p").Volume(Claim("c-a")).Build(), nullptr, &no_node).error.message(),
            "node not found");
  EXPECT_TRUE(predicate(*PodBuilder("p").Build(), nullptr, &no_node).fit) << "no volumes: fits before any node test";
}

// Keeps the feature gate from leaking into other tests.
class VolumeNodeTest : public ::testing::Test {
 protected:
  // The gate belongs to the process, so it is reset here and not at the end of the test body,
  // which a failed ASSERT would skip.
  void TearDown() override {
    ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("PersistentLocalVolumes=false").ok());
  }
};

// Runs one predicate with the gate off and then on, so the order of the steps matters.
TEST_F(VolumeNodeTest, NodeAffinityOfLocalVolumes) {
  auto vols = std::make_shared<FakeVolumes>();
  const char* key = "volume.alpha.corvane.internal/node-affinity";
  vols->AddVolume("pv-local", [&](v1::PersistentVolume* pv) {
    // One term requires the label "host" to be "n1". The match is on that label and not on the
    // node's name, which is why both nodes below carry it.
    pv->ObjectMeta.Annotations[key] =
        R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[{"matchExpressions":[{"key":"host","operator":"In","values":["n1"]}]}]}})";
  });
  // Without the annotation a volume accepts any node, shown below on n2.
  vols->AddVolume("pv-free");
  vols->AddClaim("local", "pv-local");
  vols->AddClaim("free", "pv-free");
  vols->AddClaim("unbound", "");
  // Made while the gate is still off, so the later checks also prove that the gate is read at each
  // call.
  auto predicate = NewVolumeNodePredicate(vols, vols);
  auto n1 = InfoOf(NodeBuilder("n1").Label("host", "n1").Build());
  auto n2 = InfoOf(NodeBuilder("n2").Label("host", "n2").Build());
  auto local = PodBuilder("p").Volume(Claim("local")).Build();

  // An unbound claim would be an error if it were read, so a fit shows that the gate stops the
  // predicate first. This has to run before the gate is turned on.
  EXPECT_TRUE(predicate(*PodBuilder("p").Volume(Claim("unbound")).Build(), nullptr, n2.get()).fit)
      << "gate off: nothing is read";
  // An ASSERT, because with the gate off every pod fits and the checks below would mean nothing.
  ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("PersistentLocalVolumes=true").ok());
  EXPECT_TRUE(predicate(*local, nullptr, n1.get()).fit);
  // The node's "host" is "n2", which is not among the required values, so the same pod that fitted
  // n1 is refused.
  auto r = predicate(*local, nullptr, n2.get());
  EXPECT_FALSE(r.fit);
  EXPECT_EQ(Texts(r), std::vector<std::string>{"NoVolumeNodeConflict"});
  EXPECT_TRUE(predicate(*PodBuilder("p").Volume(Claim("free")).Build(), nullptr, n2.get()).fit);
  // The same claim and node as in the gate-off check, now read and reported as an error.
  EXPECT_EQ(predicate(*PodBuilder("p").Volume(Claim("unbound")).Build(), nullptr, n2.get()).error.message(),
            "PersistentVolumeClaim is not bound: \"unbound\"");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
