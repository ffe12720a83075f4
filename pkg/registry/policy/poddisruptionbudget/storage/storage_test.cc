// Disruption budgets over the real store: generation 1 whatever was sent, a
// spec that cannot change, writes that must carry a resource version, and
// status writes whose counters are checked.
#include "pkg/registry/policy/poddisruptionbudget/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/policy/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::policy::poddisruptionbudget::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::policy;
namespace rest = ::unicorv::server::registry::rest;
using machinery::util::intstr::IntOrString;

// A single budget passes through both endpoints, and `b` holds its latest stored form for the next
// step to copy. Steps that succeed change the resource version, so their order matters.
TEST(PodDisruptionBudgetStorage, GenerationSpecVersionAndStatusRules) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"policy", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  // Takes the endpoint as an Updater, so the same object can be sent through the main store or the
  // status store.
  auto put = [&](const rest::Updater& u, const api::PodDisruptionBudget& p) {
    return u.Update(ctx, p.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(p), &pkg::api::Scheme()));
  };

  api::PodDisruptionBudget in;
  in.ObjectMeta.Name = "b";
  in.ObjectMeta.Namespace = "ns";
  in.ObjectMeta.Generation = 7;
  in.Spec.MinAvailable = IntOrString::FromInt(1);
  in.Spec.Selector.emplace().MatchLabels = {{"app", "a"}};
  // Status sent with a create must be dropped: 4 goes in, and the comparison with an empty status
  // below shows that nothing of it was kept.
  in.Status.CurrentHealthy = 4;
  auto [out, err] = s->main->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::PodDisruptionBudget b = *out->As<api::PodDisruptionBudget>();
  EXPECT_EQ(b.ObjectMeta.Generation, 1);
  EXPECT_EQ(b.Status, api::PodDisruptionBudgetStatus{});

  api::PodDisruptionBudget spec = b;
  // Any spec difference is refused, here a minimum going from 1 to 2.
  spec.Spec.MinAvailable = IntOrString::FromInt(2);
  auto res = put(*s->main, spec);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_NE(res.err.Text().find("updates to poddisruptionbudget spec are forbidden."), std::string::npos)
      << res.err.Text();

  api::PodDisruptionBudget unversioned = b;
  // The strategy sets unconditional_update to false, so a write without a version is invalid on
  // both endpoints, even though nothing else in the object has changed.
  unversioned.ObjectMeta.ResourceVersion.clear();
  EXPECT_EQ(registrytest::Code(put(*s->main, unversioned).err), 422);
  EXPECT_EQ(registrytest::Code(put(*s->status, unversioned).err), 422);

  api::PodDisruptionBudget labels = b;
  labels.ObjectMeta.Labels = {{"x", "y"}};
  res = put(*s->main, labels);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::PodDisruptionBudget>()->ObjectMeta.Generation, 1);
  // The label write gave the object a new resource version. Without this refresh the status writes
  // below would carry the old one and could fail as conflicts before showing anything about the
  // counters.
  b = *res.object->As<api::PodDisruptionBudget>();

  // Status writes: negative counters are refused, the spec is kept.
  api::PodDisruptionBudget negative = b;
  // A count below zero breaks the status validation, whose errors are reported under the path
  // "status"; the text check looks for that word.
  negative.Status.PodDisruptionsAllowed = -1;
  res = put(*s->status, negative);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_NE(res.err.Text().find("status"), std::string::npos) << res.err.Text();

  // Copying `b` again is enough, because the refused write stored nothing and its version is still
  // current.
  api::PodDisruptionBudget ok = b;
  ok.Status.PodDisruptionsAllowed = 1;
  ok.Status.CurrentHealthy = 2;
  // A spec change sent to the status endpoint is discarded, not refused: 5 is sent, the write
  // succeeds, and the stored minimum is still 1.
  ok.Spec.MinAvailable = IntOrString::FromInt(5);
  res = put(*s->status, ok);
  ASSERT_FALSE(res.err) << res.err.Text();
  // Refers into the object held by `res`, so `res` must not be assigned again while `stored` is in
  // use.
  const auto& stored = *res.object->As<api::PodDisruptionBudget>();
  EXPECT_EQ(stored.Status.PodDisruptionsAllowed, 1);
  EXPECT_EQ(stored.Spec.MinAvailable, IntOrString::FromInt(1));
  EXPECT_EQ(stored.ObjectMeta.Generation, 1);
}

}  // namespace
}  // namespace unicorv::pkg::registry::policy::poddisruptionbudget::storage
