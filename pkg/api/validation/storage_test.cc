/*
 * Exercises the volume and claim checks by starting from a small valid object, breaking it in
 * chosen places and comparing the full error texts in order. Table cases each get a fresh object,
 * so edits don't leak from one to the next. The update tests also look at the objects afterwards,
 * because those checks copy stored fields into the new object. The feature gate is process-wide
 * state: one test turns it on and must reset it, since the table expects it to be off.
 */
#include "pkg/api/validation/storage.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/features.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

// A volume that passes the create rules as it stands. It already has an nfs source, so a case
// about another source must remove that first or it will get the "more than 1 volume type" error.
// The resource version is there for the update tests, which copy this object.
PersistentVolume MakeVolume() {
  PersistentVolume pv;
  pv.ObjectMeta.Name = "pv";
  pv.ObjectMeta.ResourceVersion = "1";
  pv.Spec.AccessModes = {"ReadWriteOnce"};
  pv.Spec.Capacity = {{"storage", MustParse("1Gi")}};
  pv.Spec.PersistentVolumeSource.NFS = NFSVolumeSource{"server", "/export", false};
  return pv;
}

TEST(PersistentVolume, Table) {
  // One edit to the valid volume and the exact, ordered list of texts it should produce; an empty
  // list means the volume is accepted.
  struct Case {
    const char* what;
    std::function<void(PersistentVolume&)> edit;
    std::vector<std::string> want;
  };
  const char* kAffinity = "volume.alpha.corvane.internal/node-affinity";
  // These cases run with the gate at its default, which is why those on local volumes and affinity
  // expect "disabled by feature-gate".
  std::vector<Case> cases = {
      {"valid", [](PersistentVolume&) {}, {}},
      {"empty capacity and modes, second source",
       [](PersistentVolume& pv) {
         pv.Spec.Capacity.clear();
         pv.Spec.AccessModes = {};
         // The empty iscsi source would fail its own check, yet the one iscsi error expected is
         // about being second.
         pv.Spec.PersistentVolumeSource.ISCSI = ISCSIVolumeSource{};
       },
       {"spec.accessModes: Required value", "spec.capacity: Required value",
        "spec.capacity: Unsupported value: api.ResourceList{}: supported values: storage",
        "spec.iscsi: Forbidden: may not specify more than 1 volume type"}},
      {"extra capacity, negative storage, unknown mode and policy",
       [](PersistentVolume& pv) {
         // The expected text lists cpu before storage although storage is given first here. The
         // same amount also shows in two forms: -1Gi inside the map literal and -1073741824, that
         // is -(1024 * 1024 * 1024), in the quantity error.
         pv.Spec.Capacity = {{"storage", MustParse("-1Gi")}, {"cpu", MustParse("1")}};
         // Matching is case-sensitive: this differs from a supported mode by its capitals alone.
         pv.Spec.AccessModes = {"readwriteonce"};
         pv.Spec.PersistentVolumeReclaimPolicy = "Keep";
       },
       {"spec.accessModes: Unsupported value: \"readwriteonce\": supported values: ReadOnlyMany, ReadWriteMany, "
        "ReadWriteOnce",
        "spec.capacity: Unsupported value: api.ResourceList{\"cpu\":1, \"storage\":-1Gi}: supported values: storage",
        "spec.capacity[storage]: Invalid value: -1073741824: must be a valid resource quantity",
        "spec.persistentVolumeReclaimPolicy: Unsupported value: \"Keep\": supported values: Delete, Recycle, Retain"}},
      {"storageos: a secret reference names its namespace too",
       [](PersistentVolume& pv) {
         // Without this reset the storageos source would come second and be refused before its
         // secret reference was looked at.
         pv.Spec.PersistentVolumeSource.NFS.reset();
         ObjectReference ref;
         ref.Name = "creds";
         pv.Spec.PersistentVolumeSource.StorageOS = StorageOSPersistentVolumeSource{"vol", "", "", false, ref};
       },
       {"spec.storageos.secretRef.namespace: Required value"}},
      {"no source", [](PersistentVolume& pv) { pv.Spec.PersistentVolumeSource.NFS.reset(); },
       {"spec: Required value: must specify a volume type"}},
      {"recycling the host root",
       [](PersistentVolume& pv) {
         pv.Spec.PersistentVolumeSource = {};
         // Not literally "/", so the case passes only if the path is cleaned before it is
         // compared.
         pv.Spec.PersistentVolumeSource.HostPath = HostPathVolumeSource{"//"};
         pv.Spec.PersistentVolumeReclaimPolicy = "Recycle";
       },
       {"spec.persistentVolumeReclaimPolicy: Forbidden: may not be 'recycle' for a hostPath mount of '/'"}},
      {"local volume behind the gate and without affinity",
       [](PersistentVolume& pv) {
         pv.Spec.PersistentVolumeSource = {};
         // The path would clean to "/disk", but the rule looks at the raw elements and refuses the
         // "..". The gate error doesn't stop the later checks, hence three errors, the last at the
         // annotation instead of the source.
         pv.Spec.PersistentVolumeSource.Local = LocalVolumeSource{"/mnt/../disk"};
       },
       {"spec.local: Forbidden: Local volumes are disabled by feature-gate",
        "spec.local.path: Invalid value: \"/mnt/../disk\": must not contain '..'",
        "metadata.annotations: Required value: Local volume requires node affinity"}},
      {"affinity annotation: gate, then only preferred terms",
       [kAffinity](PersistentVolume& pv) {
         // No required terms are given, and the nfs source doesn't need any, so no error about
         // missing affinity is expected.
         pv.ObjectMeta.Annotations[kAffinity] =
             R"({"preferredDuringSchedulingIgnoredDuringExecution":[{"weight":1,"preference":{"matchExpressions":[]}}]})";
       },
       {"metadata.annotations: Forbidden: Storage node affinity is disabled by feature-gate",
        "metadata.annotations.preferredDuringSchedulingIgnoredDuringExecution: Forbidden: Storage node affinity does "
        "not support preferredDuringSchedulingIgnoredDuringExecution"}},
  };
  for (const Case& c : cases) {
    PersistentVolume pv = MakeVolume();
    c.edit(pv);
    EXPECT_THAT(Texts(ValidatePersistentVolume(pv)), ElementsAreArray(c.want)) << c.what;
  }
  // Broken JSON is kept out of the table because the end of the message comes from the decoder.
  // Just the start is compared, and it shows the annotation's key as the bad value.
  PersistentVolume pv = MakeVolume();
  pv.ObjectMeta.Annotations[kAffinity] = "[";
  auto texts = Texts(ValidatePersistentVolume(pv));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::StartsWith("metadata.annotations: Invalid value: \"" + std::string(kAffinity) + "\": "));
}

// Covers the results that the disabled gate hides in the table: a local volume that is accepted,
// and one refused for its terms alone.
TEST(PersistentVolume, LocalVolumesWithTheGateOn) {
  // Answers true for this one feature, so any other gate that is asked about stays off during the
  // test.
  SetFeatureGateForTest([](std::string_view f) { return f == kFeaturePersistentLocalVolumes; });
  const char* kAffinity = "volume.alpha.corvane.internal/node-affinity";
  PersistentVolume pv = MakeVolume();
  pv.Spec.PersistentVolumeSource = {};
  pv.Spec.PersistentVolumeSource.Local = LocalVolumeSource{"/mnt/disk"};
  pv.ObjectMeta.Annotations[kAffinity] =
      R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[{"matchExpressions":[)"
      R"({"key":"corvane.internal/hostname","operator":"In","values":["node-a"]}]}]}})";
  EXPECT_THAT(ValidatePersistentVolume(pv), IsEmpty());

  // Preferred terms alone are refused and give the volume no node affinity.
  pv.ObjectMeta.Annotations[kAffinity] =
      R"({"preferredDuringSchedulingIgnoredDuringExecution":[{"weight":1,"preference":{"matchExpressions":[]}}]})";
  EXPECT_THAT(Texts(ValidatePersistentVolume(pv)),
              ElementsAre("metadata.annotations.preferredDuringSchedulingIgnoredDuringExecution: Forbidden: Storage "
                          "node affinity does not support preferredDuringSchedulingIgnoredDuringExecution",
                          "metadata.annotations: Required value: Local volume requires node affinity"));
  // Later tests in the process depend on this reset. The checks above are EXPECTs, which let the
  // test carry on after a failure; a failing ASSERT would return early and leave the gate on.
  SetFeatureGateForTest(nullptr);
}

TEST(PersistentVolume, CleanPath) {
  // A ".." at the root is dropped, so "/.." gives "/". In a relative path it can survive: in
  // "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, which leaves
  // "..".
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"/", "/"}, {"//", "/"}, {"/./", "/"}, {"/tmp/..", "/"}, {"/..", "/"}, {"", "."}, {"/tmp//a/", "/tmp/a"},
           {"a/../..", ".."}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

// Two halves: an update with bad metadata, then a status update that also tries to change the
// spec.
TEST(PersistentVolume, UpdateRunsTheMetadataRules) {
  PersistentVolume old = MakeVolume();
  old.ObjectMeta.UID = "u1";
  old.Status.Phase = "Bound";
  PersistentVolume now = old;
  now.ObjectMeta.UID = "u2";
  now.ObjectMeta.ResourceVersion = "";
  now.Status.Phase = "Released";
  EXPECT_THAT(Texts(ValidatePersistentVolumeUpdate(now, old)),
              ElementsAre("metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "metadata.uid: Invalid value: \"u2\": field is immutable"));
  // The stored status comes back although the update was refused.
  EXPECT_EQ(now.Status.Phase, "Bound");

  // Starts again from the stored volume, since the first half changed the new one. The 2Gi edit is
  // then discarded without an error, while the new phase is kept.
  now = old;
  now.Spec.Capacity["storage"] = MustParse("2Gi");
  now.Status.Phase = "Released";
  EXPECT_THAT(ValidatePersistentVolumeStatusUpdate(now, old), IsEmpty());
  EXPECT_EQ(now.Spec, old.Spec);
  EXPECT_EQ(now.Status.Phase, "Released");
}

// The claim counterpart of the volume above. Unlike a volume, a claim is validated with a
// namespace required, so one is set.
PersistentVolumeClaim MakeClaim() {
  PersistentVolumeClaim c;
  c.ObjectMeta.Name = "c";
  c.ObjectMeta.Namespace = "default";
  c.ObjectMeta.ResourceVersion = "1";
  c.Spec.AccessModes = {"ReadWriteOnce"};
  c.Spec.Resources.Requests = {{"storage", MustParse("1Gi")}};
  return c;
}

TEST(PersistentVolumeClaim, CreateRules) {
  PersistentVolumeClaim c = MakeClaim();
  EXPECT_THAT(ValidatePersistentVolumeClaim(c), IsEmpty());
  c.Spec.AccessModes = {};
  c.Spec.Resources.Requests.clear();
  // A limit for storage is set on purpose: the request must still be reported as missing.
  c.Spec.Resources.Limits = {{"storage", MustParse("1Gi")}};
  // The wording after the prefix belongs to the class name check, so the test compares just the
  // beginning.
  c.Spec.StorageClassName = "Fast_";
  auto texts = Texts(ValidatePersistentVolumeClaim(c));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "spec.accessModes: Required value: at least 1 access mode is required");
  EXPECT_EQ(texts[1], "spec.resources[storage]: Required value");
  EXPECT_THAT(texts[2], ::testing::StartsWith("spec.storageClassName: Invalid value: \"Fast_\": "));
}

TEST(PersistentVolumeClaim, UpdateBindsOnceAndLeavesTheStoredClaimAlone) {
  struct Case {
    const char* what;
    // Volume name already in the stored claim before the edit; empty means not yet bound.
    std::string stored_volume;
    std::function<void(PersistentVolumeClaim&)> edit;
    std::vector<std::string> want;
  };
  const std::string kFrozen = "spec: Forbidden: field is immutable after creation";
  // Specs are compared by value, so 1024Mi equals the stored 1Gi while 2Gi does not. Adding the
  // class annotation leaves the spec alone and is caught by a separate rule with its own path.
  std::vector<Case> cases = {
      {"bind", "", [](PersistentVolumeClaim& c) { c.Spec.VolumeName = "pv-1"; }, {}},
      {"rebind", "pv-1", [](PersistentVolumeClaim& c) { c.Spec.VolumeName = "pv-2"; }, {kFrozen}},
      {"unbind", "pv-1", [](PersistentVolumeClaim& c) { c.Spec.VolumeName = ""; }, {kFrozen}},
      {"same amount in other units", "",
       [](PersistentVolumeClaim& c) { c.Spec.Resources.Requests["storage"] = MustParse("1024Mi"); }, {}},
      {"more storage", "", [](PersistentVolumeClaim& c) { c.Spec.Resources.Requests["storage"] = MustParse("2Gi"); },
       {kFrozen}},
      {"storage class annotation added", "",
       [](PersistentVolumeClaim& c) { c.ObjectMeta.Annotations[std::string(kBetaStorageClassAnnotation)] = "gold"; },
       {"metadata.annotations.volume.beta.corvane.internal/storage-class: Invalid value: \"gold\": field is "
        "immutable"}},
  };
  for (const Case& c : cases) {
    PersistentVolumeClaim old = MakeClaim();
    old.Spec.VolumeName = c.stored_volume;
    old.Status.Phase = "Pending";
    // A snapshot to prove that the check leaves the stored claim as it was.
    const PersistentVolumeClaim stored = old;
    PersistentVolumeClaim now = old;
    // The edit is made on a copy of the stored claim, so what the case changes is the one
    // difference before the phase is set.
    c.edit(now);
    now.Status.Phase = "Bound";
    EXPECT_THAT(Texts(ValidatePersistentVolumeClaimUpdate(now, old)), ElementsAreArray(c.want)) << c.what;
    EXPECT_EQ(old, stored) << c.what;
    // The phase "Bound" set above must be gone in each case, accepted or refused.
    EXPECT_EQ(now.Status.Phase, "Pending") << c.what;
  }

  // The status update reports the emptied access modes and yet ends with the stored spec, which
  // shows that the check runs before the copy. An empty resource version gives two errors, one
  // from the metadata rules and one from the status check itself.
  PersistentVolumeClaim old = MakeClaim();
  PersistentVolumeClaim now = old;
  now.Spec.AccessModes.clear();
  now.ObjectMeta.ResourceVersion = "";
  now.Status.Capacity = {{"storage", MustParse("-1")}};
  EXPECT_THAT(Texts(ValidatePersistentVolumeClaimStatusUpdate(now, old)),
              ElementsAre("metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "resourceVersion: Required value", "spec.accessModes: Required value",
                          "status.capacity[storage]: Invalid value: -1: must be a valid resource quantity"));
  EXPECT_EQ(now.Spec, old.Spec);
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
