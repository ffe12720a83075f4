// Replication controllers over the real store: generations, the status
// split, the orphaning default and the scale subresource.
#include "pkg/registry/core/replicationcontroller/storage/storage.h"

#include <gtest/gtest.h>

#include <optional>

#include "machinery/api/errors/errors.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::replicationcontroller::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace runtime = ::unicorv::machinery::runtime;
using registrytest::Code;

// Asks for 2 replicas but carries a status of 7, so that a create which kept the client's status
// would show. The template's labels match the selector.
api::ReplicationController NewRC(const std::string& name) {
  api::ReplicationController rc;
  rc.ObjectMeta.Name = name;
  rc.Spec.Replicas = 2;
  rc.Spec.Selector = {{"app", "web"}};
  // Lends its spec to the template; the pod's own metadata is not used.
  api::Pod pod = registrytest::ValidPod("ns", "");
  api::PodTemplateSpec t;
  t.ObjectMeta.Labels = {{"app", "web"}};
  t.Spec = pod.Spec;
  rc.Spec.Template = t;
  rc.Status.Replicas = 7;
  return rc;
}

// The controller storage over a real store, in namespace "ns".
class ControllerStorage : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use `s` without
  // checking that it holds a value.
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto built = NewStorage(hoard_.options(true));
    ASSERT_TRUE(built.ok()) << built.status().ToString();
    s = std::move(*built);
  }

  // Declared before `s`, so it is destroyed after it: the stores go before the backing they were
  // built on.
  registrytest::Hoard hoard_;
  // The qualified name reaches the struct; plain ControllerStorage would mean this fixture. It is
  // optional because it is filled in SetUp.
  std::optional<storage::ControllerStorage> s;
  registrytest::Context ctx = registrytest::NamespaceContext("ns");
};

// Follows one controller through create, scale read, scale write, refused writes and delete. The
// steps depend on each other: each starts from the state the one before has left.
TEST_F(ControllerStorage, GenerationScaleAndOrphaning) {
  auto [out, err] = s->Controller->Create(ctx, runtime::MakeObject(NewRC("web")), false);
  ASSERT_FALSE(err) << err.Text();
  api::ReplicationController rc = *out->As<api::ReplicationController>();
  EXPECT_EQ(rc.ObjectMeta.Generation, 1);
  // NewRC sent 7, and the create strategy cleared it.
  EXPECT_EQ(rc.Status.Replicas, 0);

  auto [sc, serr] = s->Scale->Get(ctx, "web", {});
  ASSERT_FALSE(serr) << serr.Text();
  autoscaling::Scale scale = *sc->As<autoscaling::Scale>();
  EXPECT_EQ(scale.Spec.Replicas, 2);
  EXPECT_EQ(scale.Status.Selector, "app=web");

  // The copy keeps the resource version it was read with, which makes this first write valid and
  // the same scale stale afterwards.
  scale.Spec.Replicas = 5;
  auto up = s->Scale->Update(ctx, "web", *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(scale), &api::Scheme()));
  ASSERT_FALSE(up.err) << up.err.Text();
  EXPECT_EQ(up.object->As<autoscaling::Scale>()->Spec.Replicas, 5);
  auto [now, nerr] = s->Controller->Get(ctx, "web", {});
  ASSERT_FALSE(nerr);
  EXPECT_EQ(now->As<api::ReplicationController>()->Spec.Replicas, 5);
  // The count went from 2 to 5, which is a change of the spec, so the generation went from 1 to 2.
  EXPECT_EQ(now->As<api::ReplicationController>()->ObjectMeta.Generation, 2);

  // The scale read before that write is stale now.
  auto stale = s->Scale->Update(ctx, "web", *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(scale), &api::Scheme()));
  EXPECT_EQ(Code(stale.err), 409) << stale.err.Text();
  scale.ObjectMeta.ResourceVersion.clear();
  // Validation comes before the controller's write, so the answer is 422 and the stored count
  // stays 5.
  scale.Spec.Replicas = -1;
  auto invalid = s->Scale->Update(ctx, "web", *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(scale), &api::Scheme()));
  EXPECT_EQ(Code(invalid.err), 422) << invalid.err.Text();
  EXPECT_EQ(Code(s->Scale->Get(ctx, "none", {}).second), 404);

  // Without a policy of its own a delete orphans the controller's pods.
  auto del = s->Controller->Delete(ctx, "web", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  // The orphan finalizer holds the controller in the store, which is why the read below still
  // finds it.
  EXPECT_FALSE(del.deleted_immediately);
  auto [held, herr] = s->Controller->Get(ctx, "web", {});
  ASSERT_FALSE(herr);
  EXPECT_EQ(held->As<api::ReplicationController>()->ObjectMeta.Finalizers, std::vector<std::string>{"orphan"});
}

// The generation follows the spec's meaning, not its form: the same instant
// shown in another zone is no change.
TEST_F(ControllerStorage, GenerationIgnoresTheZoneAnInstantIsShownIn) {
  namespace metav1 = ::unicorv::machinery::apis::meta::v1;
  api::ReplicationController rc = NewRC("zones");
  // Gives the template an instant inside the spec, where a comparison by form could mistake a new
  // zone for a change.
  rc.Spec.Template->ObjectMeta.CreationTimestamp = metav1::Time::Unix(1500000000, 0, metav1::Zone::kUTC);
  ASSERT_FALSE(s->Controller->Create(ctx, runtime::MakeObject(rc), false).second);
  auto [got, gerr] = s->Controller->Get(ctx, "zones", {});
  ASSERT_FALSE(gerr) << gerr.Text();
  api::ReplicationController stored = *got->As<api::ReplicationController>();
  metav1::Time& at = stored.Spec.Template->ObjectMeta.CreationTimestamp;
  // Picks whichever zone the stored time is not in, so the two specs differ in form however the
  // store returns it. The instant stays 1500000000.
  at = at.In(at.zone() == metav1::Zone::kUTC ? metav1::Zone::kLocal : metav1::Zone::kUTC);
  auto up = s->Controller->Update(
      ctx, "zones", *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(stored), &api::Scheme()));
  ASSERT_FALSE(up.err) << up.err.Text();
  // Compared field by field, the zone would count as a change and this would be 2.
  EXPECT_EQ(up.object->As<api::ReplicationController>()->ObjectMeta.Generation, 1);
}

// The scale answers for its controller: a missing one is the scale's own
// NotFound, read or written, and a scale without a resource version is
// written over whatever version the controller has by then.
TEST_F(ControllerStorage, ScaleOfAMissingControllerAndAnUnversionedWrite) {
  namespace apierrors = ::unicorv::machinery::api::errors;
  // Sends the scale to the name in its own metadata, so a caller picks the target by setting that
  // name.
  auto write = [&](const autoscaling::Scale& scale) {
    return s->Scale->Update(ctx, scale.ObjectMeta.Name,
                            *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(scale), &api::Scheme()));
  };
  autoscaling::Scale absent;
  absent.ObjectMeta.Name = "none";
  absent.ObjectMeta.Namespace = "ns";
  absent.Spec.Replicas = 1;
  // Both calls run while the table is built, when this test has created no controller yet.
  const struct {
    const char* what;
    server::registry::rest::Error err;
  } missing[] = {
      {"read", s->Scale->Get(ctx, "none", {}).second},
      {"write", write(absent).err},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.what);
    const apierrors::StatusError* st = apierrors::AsStatusError(c.err);
    // Fatal, since the checks below read through the pointer.
    ASSERT_NE(st, nullptr) << c.err.Text();
    EXPECT_EQ(st->ErrStatus.Code, 404);
    ASSERT_TRUE(st->ErrStatus.Details.has_value());
    // The write gets the same details as the read because its first step is a read of the
    // controller, and ReadError handles both failures.
    EXPECT_EQ(st->ErrStatus.Details->Group, "autoscaling");
    EXPECT_EQ(st->ErrStatus.Details->Kind, "replicationcontrollers/scale");
    EXPECT_EQ(st->ErrStatus.Details->Name, "none");
  }

  ASSERT_FALSE(s->Controller->Create(ctx, runtime::MakeObject(NewRC("web")), false).second);
  auto [sc, serr] = s->Scale->Get(ctx, "web", {});
  ASSERT_FALSE(serr) << serr.Text();
  autoscaling::Scale scale = *sc->As<autoscaling::Scale>();
  // The controller moves on after the scale was read.
  auto [cur, gerr] = s->Controller->Get(ctx, "web", {});
  ASSERT_FALSE(gerr);
  api::ReplicationController relabelled = *cur->As<api::ReplicationController>();
  // Changes a label and not the count, so that the last check can tell a write on top of the
  // present controller from one that put back an older state.
  relabelled.ObjectMeta.Labels = {{"moved", "on"}};
  ASSERT_FALSE(s->Controller
                   ->Update(ctx, "web",
                            *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(relabelled),
                                                                              &api::Scheme()))
                   .err);
  // UpdateAsync copies this empty version onto the controller it has just read, and the store then
  // has no version to compare. With the old version left in, the write would conflict.
  scale.ObjectMeta.ResourceVersion.clear();
  scale.Spec.Replicas = 4;
  auto up = write(scale);
  ASSERT_FALSE(up.err) << up.err.Text();
  EXPECT_EQ(up.object->As<autoscaling::Scale>()->Spec.Replicas, 4);
  auto [now, nerr] = s->Controller->Get(ctx, "web", {});
  ASSERT_FALSE(nerr);
  EXPECT_EQ(now->As<api::ReplicationController>()->Spec.Replicas, 4);
  // The label survives because the update starts from the controller as it stands at the write,
  // not from the time the scale was read.
  EXPECT_EQ(now->As<api::ReplicationController>()->ObjectMeta.Labels.at("moved"), "on");
}

// Fields an older stored version could not convert stay as they are; the
// status path writes only the status.
TEST_F(ControllerStorage, NonConvertibleFieldsAndTheStatusPath) {
  // The strategy splits the annotation key at its single slash, so the text after this prefix is
  // taken as the field's name.
  const std::string prefix = std::string(api::kNonConvertibleAnnotationPrefix) + "/";
  auto create = [&](const std::string& name, const std::string& field) {
    api::ReplicationController rc = NewRC(name);
    // Lets the selector be widened by tier=db later and still match the template, so that ordinary
    // validation has no objection and the annotation alone decides.
    rc.Spec.Template->ObjectMeta.Labels["tier"] = "db";
    rc.ObjectMeta.Annotations[prefix + field] = "app in (web)";
    auto [out, err] = s->Controller->Create(ctx, runtime::MakeObject(rc), false);
    EXPECT_FALSE(err) << err.Text();
    // After a failed create an empty controller is returned, so the test reports the failure and
    // goes on instead of reading through a null pointer.
    return out ? *out->As<api::ReplicationController>() : api::ReplicationController{};
  };
  // Takes the interface, so that the main store and the status store can be driven in the same
  // way.
  auto update = [&](const server::registry::rest::Updater& path, const api::ReplicationController& rc) {
    return path.Update(ctx, rc.ObjectMeta.Name,
                       *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(rc), &api::Scheme()));
  };

  api::ReplicationController sel = create("sel", "spec.selector");
  api::ReplicationController wider = sel;
  wider.Spec.Selector["tier"] = "db";
  auto refused = update(*s->Controller, wider);
  EXPECT_EQ(Code(refused.err), 422);
  // The text is checked as well, since other validation errors are also answered with 422.
  EXPECT_NE(refused.err.Text().find("cannot update non-convertible selector"), std::string::npos) << refused.err.Text();
  // Starts from `sel`, which is still current because the refused update wrote nothing. The
  // selector is unchanged, so the annotation does not stand in the way, and the stored count
  // becomes 4.
  api::ReplicationController more = sel;
  more.Spec.Replicas = 4;
  ASSERT_FALSE(update(*s->Controller, more).err);

  api::ReplicationController other = create("other", "spec.minReadySeconds");
  // A label is all that changes, yet the update is refused: for a field without "selector" in its
  // name the strategy has no comparison and reports an error each time.
  other.ObjectMeta.Labels = {{"any", "change"}};
  auto unknown = update(*s->Controller, other);
  EXPECT_EQ(Code(unknown.err), 422);
  EXPECT_NE(unknown.err.Text().find("unknown non-convertible field"), std::string::npos) << unknown.err.Text();

  // Read again, because the accepted update moved the resource version on and `sel` would now
  // conflict.
  auto [cur, gerr] = s->Controller->Get(ctx, "sel", {});
  ASSERT_FALSE(gerr);
  api::ReplicationController st = *cur->As<api::ReplicationController>();
  st.Status.Replicas = 4;
  // Sent along to be dropped: the status path must not write the spec.
  st.Spec.Replicas = 9;
  auto counted = update(*s->Status, st);
  ASSERT_FALSE(counted.err) << counted.err.Text();
  EXPECT_EQ(counted.object->As<api::ReplicationController>()->Status.Replicas, 4);
  // The 4 comes from the earlier update of the main store, not from the 9 sent here.
  EXPECT_EQ(counted.object->As<api::ReplicationController>()->Spec.Replicas, 4);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::replicationcontroller::storage
