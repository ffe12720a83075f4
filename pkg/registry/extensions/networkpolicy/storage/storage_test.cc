// Network policies over the real store: generation 1, a spec no update can
// change, metadata that can.
#include "pkg/registry/extensions/networkpolicy/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::networkpolicy::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// Creates one policy, then sends two updates that both start from the created copy. The first
// changes the spec and must be refused without touching the store, because the second still
// carries the version that create returned.
TEST(NetworkPolicyStorage, SpecIsFixed) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  auto put = [&](const ext::NetworkPolicy& np) {
    // The name in the path comes from the object itself, so a put addresses the policy it carries.
    return (*s)->Update(ctx, np.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(np), &pkg::api::Scheme()));
  };

  ext::NetworkPolicy in;
  in.ObjectMeta.Name = "np";
  in.ObjectMeta.Namespace = "ns";
  in.Spec.PodSelector.MatchLabels = {{"app", "a"}};
  auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  ext::NetworkPolicy np = *out->As<ext::NetworkPolicy>();
  // The posted object sets no generation, so the 1 comes from the strategy's create hook.
  EXPECT_EQ(np.ObjectMeta.Generation, 1);

  ext::NetworkPolicy spec = np;
  spec.Spec.PodSelector.MatchLabels = {{"app", "b"}};
  auto res = put(spec);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_NE(res.err.Text().find("updates to networkpolicy spec are forbidden."), std::string::npos) << res.err.Text();

  ext::NetworkPolicy labels = np;
  labels.ObjectMeta.Labels = {{"x", "y"}};
  res = put(labels);
  ASSERT_FALSE(res.err) << res.err.Text();
  // Labels lie outside the spec, so the update hook finds equal specs and does not count. A 2 here
  // would mean that the label write, or the refused selector change, had raised it.
  EXPECT_EQ(res.object->As<ext::NetworkPolicy>()->ObjectMeta.Generation, 1);
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::networkpolicy::storage
