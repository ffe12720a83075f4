// Persistent volumes over the real store: the main path never writes the
// status and "status" never the spec, the mount-options annotation only on
// volumes that take it, a broken rule told once, the name to select on.
#include "pkg/registry/core/persistentvolume/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "machinery/fields/fields.h"
#include "pkg/api/types.h"
#include "pkg/api/validation/mount_options.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::persistentvolume::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;
using ::unicorv::machinery::api::resource::MustParse;

// A volume meant to pass validation as it stands, so a test that expects a refusal can change one
// thing and know the cause. NFS is used as the source because it accepts the mount-options
// annotation.
api::PersistentVolume Volume(const std::string& name) {
  api::PersistentVolume pv;
  pv.ObjectMeta.Name = name;
  pv.Spec.AccessModes = {api::kReadWriteOnce};
  pv.Spec.Capacity = {{"storage", MustParse("1Gi")}};
  pv.Spec.PersistentVolumeSource.NFS = api::NFSVolumeSource{"server", "/export", false};
  return pv;
}

// Gives each test a store of its own, so names such as "v" or "nfs" can't clash between tests. A
// failed assertion in SetUp keeps the test body from running, so s_ is filled whenever a body uses
// it.
class VolumeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(hoard_.options());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  std::pair<api::PersistentVolume, rest::Error> Create(const api::PersistentVolume& pv) {
    auto [out, err] = s_.Main->Create(ctx_, runtime::MakeObject(pv), false);
    // On failure there may be no object, and a blank volume stands in for it; check the error
    // before reading the fields.
    return {out ? *out->As<api::PersistentVolume>() : api::PersistentVolume{}, err};
  }
  template <class U>
  rest::UpdateResult Put(const U& path, const api::PersistentVolume& pv) {
    return registrytest::Put(path, ctx_, pv);
  }

  // Declared before s_ and so destroyed after it: the backing store outlives the endpoints built
  // on its options.
  registrytest::Hoard hoard_;
  Storage s_;
  // The namespace is empty because volumes are not namespaced.
  const registrytest::Context ctx_ = registrytest::NamespaceContext("");
};

TEST_F(VolumeStorageTest, SpecAndStatusAreWrittenByTheirOwnPaths) {
  EXPECT_EQ(s_.Main->ShortNames(), std::vector<std::string>{"pv"});
  api::PersistentVolume in = Volume("v");
  // A phase sent on create must be dropped, so Bound goes in and must not come back.
  in.Status.Phase = api::kVolumeBound;
  auto [made, err] = Create(in);
  ASSERT_FALSE(err) << err.Text();
  // Stored empty; the versioned defaults read an empty phase as pending.
  EXPECT_EQ(made.Status.Phase, api::kVolumePending);

  // Both halves change in one request. The capacity must move from 1Gi to 2Gi while the phase
  // stays Pending.
  api::PersistentVolume spec = made;
  spec.Spec.Capacity["storage"] = MustParse("2Gi");
  spec.Status.Phase = api::kVolumeBound;
  auto res = Put(*s_.Main, spec);
  ASSERT_FALSE(res.err) << res.err.Text();
  api::PersistentVolume after = *res.object->As<api::PersistentVolume>();
  EXPECT_EQ(after.Spec.Capacity.at("storage").String(), "2Gi");
  EXPECT_EQ(after.Status.Phase, api::kVolumePending);

  // The mirror case: the phase must move to Available, while the 5Gi sent along is ignored and 2Gi
  // remains.
  api::PersistentVolume status = after;
  status.Status.Phase = api::kVolumeAvailable;
  status.Spec.Capacity["storage"] = MustParse("5Gi");
  res = Put(*s_.Status, status);
  ASSERT_FALSE(res.err) << res.err.Text();
  after = *res.object->As<api::PersistentVolume>();
  EXPECT_EQ(after.Status.Phase, api::kVolumeAvailable);
  EXPECT_EQ(after.Spec.Capacity.at("storage").String(), "2Gi");

  auto [exported, eerr] = s_.Main->Export(ctx_, "v", {.Export = true});
  ASSERT_FALSE(eerr) << eerr.Text();
  // The stored phase is Available by now, so an empty one shows that export dropped the status. It
  // is not read as Pending here either.
  EXPECT_TRUE(exported->As<api::PersistentVolume>()->Status.Phase.empty());
}

TEST_F(VolumeStorageTest, RulesAndSelection) {
  const std::string annotation(pkg::api::validation::kMountOptionsAnnotation);
  api::PersistentVolume nfs = Volume("nfs");
  nfs.ObjectMeta.Annotations = {{annotation, "hard"}};
  auto [made, err] = Create(nfs);
  ASSERT_FALSE(err) << err.Text();

  api::PersistentVolume host = Volume("host");
  // Removing NFS leaves the host path as the only source, so the refusal can be pinned on the
  // annotation.
  host.Spec.PersistentVolumeSource.NFS.reset();
  host.Spec.PersistentVolumeSource.HostPath = api::HostPathVolumeSource{"/data"};
  host.ObjectMeta.Annotations = {{annotation, "hard"}};
  auto [none, herr] = Create(host);
  EXPECT_EQ(registrytest::Code(herr), 422);
  EXPECT_NE(herr.Text().find("may not specify mount options for this volume type"), std::string::npos) << herr.Text();

  // Starts from the stored copy, so the cleared access modes are the only difference from what the
  // store holds.
  api::PersistentVolume broken = made;
  broken.Spec.AccessModes.clear();
  auto res = Put(*s_.Main, broken);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  // Compares the whole list, so a rule reported twice fails the test as surely as one not
  // reported.
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"spec.accessModes"}) << res.err.Text();
  EXPECT_EQ(registrytest::Code(Put(*s_.Main, Volume("absent")).err), 404) << "an update never creates a volume";

  // Without a second volume, a list that ignored its selector would still return just "nfs". The
  // refused "host" volume was not stored and can't serve for this.
  ASSERT_FALSE(Create(Volume("other")).second);
  for (const char* selector : {"metadata.name=nfs", "name=nfs"}) {
    machinery::apis::meta::internalversion::ListOptions opts;
    opts.FieldSelector = machinery::fields::ParseSelectorOrDie(selector);
    auto [list, lerr] = s_.Main->List(ctx_, &opts);
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(registrytest::Names<api::PersistentVolumeList>(list), std::vector<std::string>{"nfs"}) << selector;
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::persistentvolume::storage
