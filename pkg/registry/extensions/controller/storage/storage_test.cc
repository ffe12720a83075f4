// The controller scale over a replication-controller store: the selector map
// is reported, and every failed controller write answers Conflict.
#include "pkg/registry/extensions/controller/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/util/validation/field/field.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/corestore/attrs.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::controller::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace runtime = ::unicorv::machinery::runtime;
namespace field = ::unicorv::machinery::util::validation::field;
namespace api = ::unicorv::pkg::api;
namespace ext = ::unicorv::pkg::apis::extensions;

// A stand-in controller strategy: more than 10 replicas is invalid.
class TestStrategy final : public corestore::Strategy<api::ReplicationController> {
 protected:
  // Creation accepts anything, so the test can store its controller without filling in a valid pod
  // template.
  rest::FieldErrorList ValidateNew(const rest::Context&, api::ReplicationController&) const override { return {}; }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ReplicationController& rc,
                                      api::ReplicationController&) const override {
    // Gives the store a reason of its own to refuse an update: 10 replicas pass and 11 do not.
    if (rc.Spec.Replicas > 10) return {field::Invalid(field::NewPath("spec", "replicas"), "", "too many")};
    return {};
  }
};

// Runs the scale over a real controller store and goes through the outcomes in turn: not found,
// read, write, failed write, wrong type and invalid scale. The later steps rely on the controller
// and versions left by the earlier ones.
TEST(ControllerScale, SelectorMapAndConflictOnEveryFailedWrite) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto cfg = corestore::ConfigFor("replicationcontrollers", std::make_shared<const TestStrategy>());
  cfg.new_func = [] { return runtime::MakeObject(api::ReplicationController{}); };
  cfg.new_list_func = [] { return runtime::MakeObject(api::ReplicationControllerList{}); };
  cfg.attrs = server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::ReplicationController>{"not a controller", true});
  auto store = corestore::NewREST(hoard.options(), cfg);
  ASSERT_TRUE(store.ok()) << store.status().ToString();
  ContainerStorage s = NewStorage(*store);
  auto ctx = registrytest::NamespaceContext("ns");
  // The parent path makes only a placeholder object and not a real controller.
  EXPECT_NE(s.ReplicationController->New()->As<ext::ReplicationControllerDummy>(), nullptr);

  api::ReplicationController rc;
  rc.ObjectMeta.Name = "rc";
  rc.ObjectMeta.Namespace = "ns";
  rc.Spec.Replicas = 1;
  rc.Spec.Selector = {{"app", "a"}};
  ASSERT_FALSE((*store)->Create(ctx, runtime::MakeObject(rc), false).second);

  auto [none, nerr] = s.Scale->Get(ctx, "none", {});
  EXPECT_EQ(registrytest::Code(nerr), 404);
  // The error names the scale subresource in the extensions group, although the lookup ran against
  // the core controller store.
  EXPECT_NE(nerr.Text().find("replicationcontrollers/scale.extensions \"none\" not found"), std::string::npos)
      << nerr.Text();

  auto [got, err] = s.Scale->Get(ctx, "rc", {});
  ASSERT_FALSE(err) << err.Text();
  ext::Scale sc = *got->As<ext::Scale>();
  ASSERT_TRUE(sc.Status.Selector.has_value());
  EXPECT_EQ(sc.Status.Selector->MatchLabels, (std::map<std::string, std::string>{{"app", "a"}}));

  // Sends a whole Scale as the update of "rc". The path name is fixed, so a Scale with another
  // name in it still goes to this controller.
  auto put = [&](const ext::Scale& x) {
    return s.Scale->Update(ctx, "rc", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(x), &pkg::api::Scheme()));
  };
  // Carries the resource version that was just read, so this first write is current and succeeds.
  ext::Scale write = sc;
  write.Spec.Replicas = 3;
  ASSERT_FALSE(put(write).err);
  // Read from the controller store and not through the scale, to show that the new count reached
  // the controller itself.
  EXPECT_EQ((*store)->Get(ctx, "rc", {}).first->As<api::ReplicationController>()->Spec.Replicas, 3);

  // Both rows must end in 409 for different reasons. With 4 the count is fine, but write still
  // holds the version from before the successful put. With 11 the strategy refuses the controller.
  for (auto [what, replicas] : {std::pair{"stale version", 4}, std::pair{"invalid controller", 11}}) {
    ext::Scale bad = write;
    bad.Spec.Replicas = replicas;
    // Without a version the update cannot fail as stale, so the refusal has to come from the limit
    // of 10 replicas. That validation error is then turned into a Conflict.
    if (replicas == 11) bad.ObjectMeta.ResourceVersion.clear();
    auto res = put(bad);
    EXPECT_EQ(registrytest::Code(res.err), 409) << what << ": " << res.err.Text();
    EXPECT_NE(res.err.Text().find("replicationcontrollers/scale.extensions"), std::string::npos) << res.err.Text();
  }

  // A controller is sent where a Scale is expected. This is refused as a bad request, and the
  // message begins with the text set in the mapping.
  auto wrong = s.Scale->Update(ctx, "rc", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(rc), &pkg::api::Scheme()));
  EXPECT_EQ(registrytest::Code(wrong.err), 400);
  EXPECT_EQ(wrong.err.Text().rfind("wrong object passed to Scale update: ", 0), 0u) << wrong.err.Text();
  // A negative count is caught by validating the Scale itself, so the answer is 422 and not the
  // Conflict of a failed controller write, even though the version is stale here too.
  ext::Scale invalid = write;
  // Differs from the path name "rc" to show which one the error uses: it names the Scale that was
  // sent.
  invalid.ObjectMeta.Name = "renamed";
  invalid.Spec.Replicas = -1;
  auto res = put(invalid);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(res.err.Text().rfind("Scale.extensions \"renamed\" is invalid", 0), 0u) << res.err.Text();
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::controller::storage
