// Ingresses over the real store: status kept on ordinary updates, the
// generation raised by spec changes only, and the status path.
#include "pkg/registry/extensions/ingress/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::ingress::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// Follows one ingress through create, two main updates and a status update. Each write starts from
// the result of the one before, so the generations 1, 1, 2 and 2 depend on this order.
TEST(IngressStorage, StatusSplitAndGeneration) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  auto put = [&](const rest::Updater& u, const ext::Ingress& i) {
    return u.Update(ctx, i.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(i), &pkg::api::Scheme()));
  };

  // A default backend is the whole spec here; there are no rules or TLS entries.
  ext::Ingress in;
  in.ObjectMeta.Name = "i";
  in.ObjectMeta.Namespace = "ns";
  in.Spec.Backend = ext::IngressBackend{"svc", machinery::util::intstr::IntOrString::FromInt(80)};
  // Status sent with a create must not be stored, which the check for an empty list below
  // confirms.
  in.Status.LoadBalancer.Ingress.push_back({"10.0.0.9", ""});
  auto [out, err] = s->main->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  ext::Ingress i = *out->As<ext::Ingress>();
  EXPECT_TRUE(i.Status.LoadBalancer.Ingress.empty());
  EXPECT_EQ(i.ObjectMeta.Generation, 1);

  // One write covers three cases that must leave the generation at 1: changed labels, a status
  // sent through the main store, and an empty TLS list.
  ext::Ingress labels = i;
  labels.ObjectMeta.Labels = {{"a", "b"}};
  labels.Status.LoadBalancer.Ingress.push_back({"10.0.0.9", ""});
  labels.Spec.TLS = {};  // empty against absent: the same spec
  auto res = put(*s->main, labels);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<ext::Ingress>()->ObjectMeta.Generation, 1);
  EXPECT_TRUE(res.object->As<ext::Ingress>()->Status.LoadBalancer.Ingress.empty());

  ext::Ingress spec = *res.object->As<ext::Ingress>();
  // A real spec change, so the generation goes from 1 to 2.
  spec.Spec.Backend->ServiceName = "other";
  res = put(*s->main, spec);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<ext::Ingress>()->ObjectMeta.Generation, 2);

  // The reverse of the main path: the backend name sent here is dropped and stays "other", while
  // the load balancer entry is kept. As the stored spec does not change, the generation stays at
  // 2.
  ext::Ingress st = *res.object->As<ext::Ingress>();
  st.Spec.Backend->ServiceName = "third";
  st.Status.LoadBalancer.Ingress.push_back({"10.0.0.9", ""});
  res = put(*s->status, st);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<ext::Ingress>()->Spec.Backend->ServiceName, "other");
  EXPECT_EQ(res.object->As<ext::Ingress>()->Status.LoadBalancer.Ingress.size(), 1u);
  EXPECT_EQ(res.object->As<ext::Ingress>()->ObjectMeta.Generation, 2);
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::ingress::storage
