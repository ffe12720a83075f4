// Stateful sets over the real store: create empties the status, the
// generation follows the spec alone, the status path keeps the spec, updates
// never create and need no resource version, and wrong kinds are refused.
#include "pkg/registry/apps/statefulset/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/api/register.h"
#include "pkg/apis/apps/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/apps/statefulset/strategy.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::apps::statefulset::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace apps = ::unicorv::pkg::apis::apps;
namespace rest = ::unicorv::server::registry::rest;
namespace apierrors = ::unicorv::machinery::api::errors;

// Builds a set that passes validation, so that a case can break or change one thing at a time. The
// selector and the template carry the same label, as validation demands. It has no resource
// version, which makes an update sent from it unconditional.
apps::StatefulSet ValidSet(const std::string& name) {
  apps::StatefulSet s;
  s.ObjectMeta.Name = name;
  s.ObjectMeta.Namespace = "ns";
  s.Spec.Replicas = 2;
  metav1::LabelSelector sel;
  sel.MatchLabels = {{"app", name}};
  s.Spec.Selector = sel;
  s.Spec.Template = grouptest::ValidTemplate({{"app", name}});
  s.Spec.ServiceName = name;
  s.Spec.PodManagementPolicy = apps::kOrderedReadyPodManagement;
  s.Spec.UpdateStrategy.Type = apps::kOnDeleteStatefulSetStrategyType;
  return s;
}

// Takes the Updater interface, so one helper drives both the main and the status path. The
// object's own name picks the target.
rest::UpdateResult Put(const rest::Updater& u, const rest::Context& ctx, const apps::StatefulSet& s) {
  return u.Update(ctx, s.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(s), &pkg::api::Scheme()));
}

// Gives each case a fresh backing store with both paths built on it, so names such as "web" can be
// reused between cases.
class StatefulSetStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(grouptest::Options(hoard_, {{"apps", "v1beta1"}}));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  // Reads the object back with its current resource version, which an update needs to avoid a
  // conflict. A failed read is recorded and yields an empty set, so no null object is
  // dereferenced.
  apps::StatefulSet Stored(const std::string& name) {
    auto [obj, err] = s_.main->Get(ctx_, name, {});
    EXPECT_FALSE(err) << err.Text();
    return obj ? *obj->As<apps::StatefulSet>() : apps::StatefulSet{};
  }

  // Declared before the stores, so it is destroyed after them.
  registrytest::Hoard hoard_;
  groupkind::WithStatus s_;
  rest::Context ctx_ = registrytest::NamespaceContext("ns");
};

TEST_F(StatefulSetStorageTest, CreateEmptiesTheStatusAndTheGenerationFollowsTheSpecAlone) {
  apps::StatefulSet in = ValidSet("web");
  // Neither this number nor the status below may survive the create: the result must show
  // generation 1 and an empty status.
  in.ObjectMeta.Generation = 9;
  in.Spec.Template.Spec.Containers[0].Resources.Requests["cpu"] = machinery::api::resource::MustParse("1");
  in.Status.ObservedGeneration = 4;
  in.Status.Replicas = 3;
  in.Status.CurrentRevision = "r1";
  auto [out, err] = s_.main->Create(ctx_, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out->As<apps::StatefulSet>()->ObjectMeta.Generation, 1);
  EXPECT_EQ(out->As<apps::StatefulSet>()->Status, apps::StatefulSetStatus{});

  // The steps run in order on one stored object, so each expected generation includes the raises
  // before it: 1, 1, 1, 1, then 2 for the count and 3 for the template.
  struct Step {
    const char* what;
    std::function<void(apps::StatefulSet&)> change;
    int64_t generation;
  } steps[] = {
      {"labels", [](apps::StatefulSet& s) { s.ObjectMeta.Labels["tier"] = "web"; }, 1},
      {"annotations", [](apps::StatefulSet& s) { s.ObjectMeta.Annotations["note"] = "x"; }, 1},
      {"the same cpu in millicores",
       [](apps::StatefulSet& s) {
         // "1" and "1000m" are the same amount in different spelling. The spec comparison must go
         // by value, or this step would raise the generation.
         s.Spec.Template.Spec.Containers[0].Resources.Requests["cpu"] = machinery::api::resource::MustParse("1000m");
       },
       1},
      {"a generation and a status from the client",
       [](apps::StatefulSet& s) {
         // The client's 40 is dropped for the stored 1, and the status it sends is dropped too,
         // since the main path doesn't write status.
         s.ObjectMeta.Generation = 40;
         s.Status.Replicas = 7;
       },
       1},
      {"the count", [](apps::StatefulSet& s) { s.Spec.Replicas = 3; }, 2},
      {"the template", [](apps::StatefulSet& s) { s.Spec.Template.Spec.Containers[0].Image = "other"; }, 3},
  };
  for (const auto& step : steps) {
    // Reads afresh on each turn, because the write before it has moved the resource version on.
    apps::StatefulSet now = Stored("web");
    step.change(now);
    auto res = Put(*s_.main, ctx_, now);
    ASSERT_FALSE(res.err) << step.what << ": " << res.err.Text();
    EXPECT_EQ(res.object->As<apps::StatefulSet>()->ObjectMeta.Generation, step.generation) << step.what;
    EXPECT_EQ(res.object->As<apps::StatefulSet>()->Status, apps::StatefulSetStatus{}) << step.what;
  }
}

// Changes spec, status and labels in one request to show which of them the status path accepts.
TEST_F(StatefulSetStorageTest, StatusPathKeepsTheSpecAndTakesTheRest) {
  ASSERT_FALSE(s_.main->Create(ctx_, runtime::MakeObject(ValidSet("web")), false).second);
  apps::StatefulSet st = Stored("web");
  // The stored count is 2, so a 9 in the result would mean that the spec had slipped through.
  st.Spec.Replicas = 9;
  st.Status.Replicas = 2;
  st.Status.ObservedGeneration = 1;
  st.ObjectMeta.Labels["seen"] = "yes";
  auto res = Put(*s_.status, ctx_, st);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& out = *res.object->As<apps::StatefulSet>();
  EXPECT_EQ(out.Spec.Replicas, 2);
  EXPECT_EQ(out.Status.Replicas, 2);
  EXPECT_EQ(out.Status.ObservedGeneration, std::optional<int64_t>(1));
  // Labels are part of what the status path takes, unlike the spec.
  EXPECT_EQ(out.ObjectMeta.Labels.at("seen"), "yes");
  // With the spec put back to the stored one there is no change to count.
  EXPECT_EQ(out.ObjectMeta.Generation, 1);
  // The status path reads the whole object, as the main path does.
  auto [got, gerr] = s_.status->Get(ctx_, "web", {});
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(*got->As<apps::StatefulSet>(), Stored("web"));
}

// Covers two sides of versioning: an absent version lets the update through, while an outdated one
// is a conflict.
TEST_F(StatefulSetStorageTest, UpdatesNeverCreateAndNeedNoResourceVersion) {
  ASSERT_FALSE(s_.main->Create(ctx_, runtime::MakeObject(ValidSet("web")), false).second);
  const apps::StatefulSet read = Stored("web");

  apps::StatefulSet unversioned = read;
  unversioned.ObjectMeta.ResourceVersion.clear();
  // The new count makes this a real write, which moves the stored version past the one `read`
  // holds.
  unversioned.Spec.Replicas = 4;
  auto res = Put(*s_.main, ctx_, unversioned);
  ASSERT_FALSE(res.err) << res.err.Text();

  // `read` now carries a version that is no longer the stored one.
  for (const rest::Updater* path : {static_cast<const rest::Updater*>(s_.main.get()),
                                    static_cast<const rest::Updater*>(s_.status.get())}) {
    // The refused writes change nothing, so the second path meets the same state as the first.
    EXPECT_TRUE(apierrors::IsConflict(Put(*path, ctx_, read).err));
    // No set of this name was ever created, so the update must answer "not found" and not create
    // it.
    auto missing = Put(*path, ctx_, ValidSet("ghost"));
    EXPECT_TRUE(apierrors::IsNotFound(missing.err)) << missing.err.Text();
    // The message names the resource together with its group.
    EXPECT_NE(missing.err.Text().find("statefulsets.apps"), std::string::npos) << missing.err.Text();
  }
  // Confirms that neither path left an object behind.
  EXPECT_TRUE(apierrors::IsNotFound(s_.main->Get(ctx_, "ghost", {}).second));
}

// The update rules run the full check and the update check, so a fault seen by both could be
// listed twice.
TEST_F(StatefulSetStorageTest, AnUpdateNamesEachFaultOnce) {
  ASSERT_FALSE(s_.main->Create(ctx_, runtime::MakeObject(ValidSet("web")), false).second);
  apps::StatefulSet bad = Stored("web");
  bad.Spec.Replicas = -1;
  auto res = Put(*s_.main, ctx_, bad);
  // Asserted before the causes are read, since the lookup below relies on a status error with
  // details.
  ASSERT_EQ(registrytest::Code(res.err), 422) << res.err.Text();
  const auto& causes = apierrors::AsStatusError(res.err)->ErrStatus.Details->Causes;
  ASSERT_EQ(causes.size(), 1u) << res.err.Text();
  EXPECT_EQ(causes[0].Field, "spec.replicas");
}

// Calls the attribute reader directly, without a store; GetAttrs is found in the enclosing
// statefulset namespace.
TEST(StatefulSetAttrs, NameNamespaceLabelsAndInitializersOtherKindsRefused) {
  runtime::Object other = runtime::Object::From(pkg::apis::extensions::ReplicaSet{});
  // A replica set is refused with the exact text given in the strategy, which callers may see.
  EXPECT_EQ(GetAttrs()(other).status().message(), "given object is not an StatefulSet.");

  apps::StatefulSet s = ValidSet("web");
  s.ObjectMeta.Labels = {{"app", "web"}};
  // The field is present but empty, and its presence is enough to report the object as
  // uninitialized below.
  s.ObjectMeta.Initializers = metav1::Initializers{};
  runtime::Object obj = runtime::Object::From(s);
  auto attrs = GetAttrs()(obj);
  ASSERT_TRUE(attrs.ok()) << attrs.status().ToString();
  EXPECT_EQ(attrs->Labels.at("app"), "web");
  // Compares the whole set, so an extra selectable field would fail as well as a missing one.
  EXPECT_EQ(attrs->Fields, (machinery::fields::Set{{"metadata.name", "web"}, {"metadata.namespace", "ns"}}));
  EXPECT_TRUE(attrs->Uninitialized);
}

}  // namespace
}  // namespace unicorv::pkg::registry::apps::statefulset::storage
