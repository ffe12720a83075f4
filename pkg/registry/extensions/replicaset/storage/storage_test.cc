// Replica sets over the real store: the status path keeps the spec and the
// generation, status.replicas selects, scale writes only the count, and an
// update names each fault once.
#include "pkg/registry/extensions/replicaset/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::replicaset::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;
namespace apierrors = ::unicorv::machinery::api::errors;

// A replica set that passes validation. The selector and the template labels use the same pair,
// since a selector must match its own template. The name is the label value, so sets "a" and "b"
// select different pods.
ext::ReplicaSet ValidReplicaSet(const std::string& name) {
  ext::ReplicaSet rs;
  rs.ObjectMeta.Name = name;
  rs.ObjectMeta.Namespace = "ns";
  rs.Spec.Replicas = 2;
  metav1::LabelSelector sel;
  sel.MatchLabels = {{"app", name}};
  rs.Spec.Selector = sel;
  rs.Spec.Template = grouptest::ValidTemplate({{"app", name}});
  return rs;
}

// Takes the common Updater interface, so the same helper drives the main, status and scale
// storages. The path name is passed separately, which lets a test send an object whose own name
// differs from it.
rest::UpdateResult Put(const rest::Updater& u, const rest::Context& ctx, const std::string& name, runtime::ObjectPtr o) {
  return u.Update(ctx, name, *rest::DefaultUpdatedObjectInfo(std::move(o), &pkg::api::Scheme()));
}

// Follows replica set "a" through its three storages in turn. The steps build on each other: the
// status write gives the field selector something to find, and the scale write must then keep that
// status.
TEST(ReplicaSetStorage, StatusPathKeepsSpecFieldSelectsByReplicasScaleWritesCount) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewStorage(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  // Two sets are needed so that the field selector has one to pick and one to leave out.
  for (const char* name : {"a", "b"}) {
    auto [out, err] = s->ReplicaSet->Create(ctx, runtime::MakeObject(ValidReplicaSet(name)), false);
    ASSERT_FALSE(err) << err.Text();
  }

  ext::ReplicaSet st = *s->ReplicaSet->Get(ctx, "a", {}).first->As<ext::ReplicaSet>();
  // A spec change sent along the status path; the stored count must stay at 2 and the generation
  // at 1.
  st.Spec.Replicas = 9;
  st.Status.Replicas = 2;
  auto res = Put(*s->Status, ctx, "a", runtime::MakeObject(st));
  ASSERT_FALSE(res.err) << res.err.Text();
  // Refers into res, which is left alone for the rest of the test, so the template can still be
  // compared after the scale write.
  const ext::ReplicaSet& stored = *res.object->As<ext::ReplicaSet>();
  EXPECT_EQ(stored.Spec.Replicas, 2);
  EXPECT_EQ(stored.Status.Replicas, 2);
  EXPECT_EQ(stored.ObjectMeta.Generation, 1);

  machinery::apis::meta::internalversion::ListOptions opts;
  // Only "a" has had a status written. It offers the field value "2" and "b" offers "0", so the
  // list must hold just "a".
  opts.FieldSelector = machinery::fields::ParseSelectorOrDie("status.replicas=2");
  auto [list, lerr] = s->ReplicaSet->List(ctx, &opts);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(registrytest::Names<ext::ReplicaSetList>(list), std::vector<std::string>{"a"});

  // A patch-like write of the scale: only spec.replicas of the client's
  // scale is taken.
  auto [sc, serr] = s->Scale->Get(ctx, "a", {});
  ASSERT_FALSE(serr) << serr.Text();
  ext::Scale write = *sc->As<ext::Scale>();
  write.Spec.Replicas = 4;
  // The status of a scale is for reading; the stored replica set must keep its 2.
  write.Status.Replicas = 100;
  auto sres = Put(*s->Scale, ctx, "a", runtime::MakeObject(write));
  ASSERT_FALSE(sres.err) << sres.err.Text();
  ext::ReplicaSet after = *s->ReplicaSet->Get(ctx, "a", {}).first->As<ext::ReplicaSet>();
  EXPECT_EQ(after.Spec.Replicas, 4);
  EXPECT_EQ(after.Status.Replicas, 2);
  // The count went from 2 to 4, which is a spec change, so the generation goes from 1 to 2
  // although the write came through scale.
  EXPECT_EQ(after.ObjectMeta.Generation, 2);
  EXPECT_EQ(after.Spec.Template, stored.Spec.Template);

  // A replica set's scale refuses another object with its own text, and an
  // invalid scale is answered under the scale's name.
  auto wrong = Put(*s->Scale, ctx, "a", runtime::MakeObject(after));
  EXPECT_EQ(registrytest::Code(wrong.err), 400);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the prefix.
  EXPECT_EQ(wrong.err.Text().rfind("wrong object passed to Scale update: ", 0), 0u) << wrong.err.Text();
  write.ObjectMeta.Name = "renamed";
  // The scale write above changed the stored object, so the version read before it is out of date.
  // Left in place, it could bring a conflict answer instead of the 422.
  write.ObjectMeta.ResourceVersion.clear();
  // The path still says "a" while the object says "renamed", so the error text shows which of the
  // two names is used.
  write.Spec.Replicas = -1;
  auto invalid = Put(*s->Scale, ctx, "a", runtime::MakeObject(write));
  EXPECT_EQ(registrytest::Code(invalid.err), 422);
  EXPECT_EQ(invalid.err.Text().rfind("Scale.extensions \"renamed\" is invalid", 0), 0u) << invalid.err.Text();
}

// The generation follows the spec alone, compared by meaning: labels,
// annotations and a quantity written another way leave it; a new count
// raises it by one.
TEST(ReplicaSetStorage, TheGenerationMovesOnlyWithTheSpec) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewStorage(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  ext::ReplicaSet in = ValidReplicaSet("a");
  in.Spec.Template.Spec.Containers[0].Resources.Requests["cpu"] = machinery::api::resource::MustParse("1");
  // A status sent on create must be dropped, so the created object shows 0 and not 5.
  in.Status.Replicas = 5;
  auto [out, err] = s->ReplicaSet->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out->As<ext::ReplicaSet>()->ObjectMeta.Generation, 1);
  EXPECT_EQ(out->As<ext::ReplicaSet>()->Status.Replicas, 0);

  // The generation in a step is the value expected after it, not the amount added. The steps run
  // in order on one stored object, so the count change comes last; placed earlier, it would raise
  // the number expected of the steps after it.
  struct Step {
    const char* what;
    std::function<void(ext::ReplicaSet&)> change;
    int64_t generation;
  } steps[] = {
      {"labels", [](ext::ReplicaSet& r) { r.ObjectMeta.Labels["tier"] = "web"; }, 1},
      {"annotations", [](ext::ReplicaSet& r) { r.ObjectMeta.Annotations["note"] = "x"; }, 1},
      {"the same cpu in millicores",
       [](ext::ReplicaSet& r) {
         // 1000 millicores equal the 1 cpu posted above. A comparison by text would see a changed
         // spec and give 2.
         r.Spec.Template.Spec.Containers[0].Resources.Requests["cpu"] = machinery::api::resource::MustParse("1000m");
       },
       1},
      {"a generation and a status from the client",
       [](ext::ReplicaSet& r) {
         // Both values belong to the server on this path, so the answer must still show generation
         // 1 and status 0.
         r.ObjectMeta.Generation = 40;
         r.Status.Replicas = 7;
       },
       1},
      {"the count", [](ext::ReplicaSet& r) { r.Spec.Replicas = 3; }, 2},
  };
  for (const auto& step : steps) {
    // Read afresh for each step, so the update carries the version left by the step before.
    ext::ReplicaSet now = *s->ReplicaSet->Get(ctx, "a", {}).first->As<ext::ReplicaSet>();
    step.change(now);
    auto res = Put(*s->ReplicaSet, ctx, "a", runtime::MakeObject(now));
    ASSERT_FALSE(res.err) << step.what << ": " << res.err.Text();
    EXPECT_EQ(res.object->As<ext::ReplicaSet>()->ObjectMeta.Generation, step.generation) << step.what;
    EXPECT_EQ(res.object->As<ext::ReplicaSet>()->Status.Replicas, 0) << step.what;
  }
}

// The update rules hold the create rules: a bad spec field is one cause.
TEST(ReplicaSetStorage, UpdateNamesEachFaultOnce) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewStorage(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  auto [out, err] = s->ReplicaSet->Create(ctx, runtime::MakeObject(ValidReplicaSet("a")), false);
  ASSERT_FALSE(err) << err.Text();

  ext::ReplicaSet bad = *out->As<ext::ReplicaSet>();
  // Both the create check and the update check see this count, so it could be reported twice.
  bad.Spec.Replicas = -1;
  auto res = Put(*s->ReplicaSet, ctx, "a", runtime::MakeObject(bad));
  // Fatal, because the next line reads the error's details through pointers.
  ASSERT_EQ(registrytest::Code(res.err), 422);
  const auto& causes = apierrors::AsStatusError(res.err)->ErrStatus.Details->Causes;
  ASSERT_EQ(causes.size(), 1u) << res.err.Text();
  EXPECT_EQ(causes[0].Field, "spec.replicas");
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::replicaset::storage
