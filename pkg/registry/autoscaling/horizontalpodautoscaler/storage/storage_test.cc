// Autoscalers over the real store: the status split, and status writes whose
// replica counts are checked.
#include "pkg/registry/autoscaling/horizontalpodautoscaler/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::autoscaling;
namespace rest = ::unicorv::server::registry::rest;

// One autoscaler goes through a create, an ordinary update and two status writes. Each write
// starts from the object the previous one returned, so the steps depend on their order.
TEST(AutoscalerStorage, StatusSplitAndCheckedStatusWrites) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"autoscaling", "v1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  // The storage is an argument so that the same kind of write can go through either the main or
  // the status path.
  auto put = [&](const rest::Updater& u, const api::HorizontalPodAutoscaler& h) {
    return u.Update(ctx, h.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(h), &pkg::api::Scheme()));
  };

  api::HorizontalPodAutoscaler in;
  in.ObjectMeta.Name = "h";
  in.ObjectMeta.Namespace = "ns";
  in.Spec.ScaleTargetRef = {"Deployment", "web", "extensions/v1beta1"};
  in.Spec.MaxReplicas = 4;
  // A status sent with a create must not be kept: this 3 is gone from the created object, whose
  // status equals a default one.
  in.Status.DesiredReplicas = 3;
  auto [out, err] = s->main->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::HorizontalPodAutoscaler h = *out->As<api::HorizontalPodAutoscaler>();
  EXPECT_EQ(h.Status, api::HorizontalPodAutoscalerStatus{});

  // The main path drops a changed status without an error: 2 is sent and 0 comes back.
  api::HorizontalPodAutoscaler ordinary = h;
  ordinary.Status.CurrentReplicas = 2;
  auto res = put(*s->main, ordinary);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::HorizontalPodAutoscaler>()->Status.CurrentReplicas, 0);

  // The status path does the reverse. Both halves are changed, and the 2 is kept while the maximum
  // stays at 4 instead of becoming 9.
  api::HorizontalPodAutoscaler st = *res.object->As<api::HorizontalPodAutoscaler>();
  st.Status.CurrentReplicas = 2;
  st.Spec.MaxReplicas = 9;
  res = put(*s->status, st);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::HorizontalPodAutoscaler>()->Status.CurrentReplicas, 2);
  EXPECT_EQ(res.object->As<api::HorizontalPodAutoscaler>()->Spec.MaxReplicas, 4);

  // Status writes are still validated: a desired count of -1 is answered with 422, the HTTP code
  // for an unprocessable entity.
  api::HorizontalPodAutoscaler negative = *res.object->As<api::HorizontalPodAutoscaler>();
  negative.Status.DesiredReplicas = -1;
  EXPECT_EQ(registrytest::Code(put(*s->status, negative).err), 422);
}

}  // namespace
}  // namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler::storage
