// Network policies of the networking group over the real store: generation
// 1, a spec no update can change (an empty rule list where none was stored
// is no change: the store keeps none), metadata that can, and the attribute
// set.
#include "pkg/registry/networking/networkpolicy/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/apis/networking/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/networking/networkpolicy/strategy.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::networking::networkpolicy::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;
namespace apierrors = ::unicorv::machinery::api::errors;

// One stored policy serves the whole test, and each later write starts from `np`, the copy
// returned by the create. Refused writes store nothing, so the resource version in `np` is still
// current when the empty rule list is sent.
TEST(NetworkingNetworkPolicyStorage, SpecIsFixedMetadataIsNot) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"networking.cvz.internal", "v1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  // The name to update is taken from the object itself, so changing ObjectMeta.Name on a copy is
  // enough to aim the write elsewhere, as the ghost case does.
  auto put = [&](const api::NetworkPolicy& np) {
    return (*s)->Update(ctx, np.ObjectMeta.Name,
                        *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(np), &pkg::api::Scheme()));
  };

  api::NetworkPolicy in;
  in.ObjectMeta.Name = "np";
  in.ObjectMeta.Namespace = "ns";
  // A value that create must overrule: 5 goes in and the check below expects 1.
  in.ObjectMeta.Generation = 5;
  in.Spec.PodSelector.MatchLabels = {{"app", "a"}};
  auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  const api::NetworkPolicy np = *out->As<api::NetworkPolicy>();
  EXPECT_EQ(np.ObjectMeta.Generation, 1);
  // The cases below depend on an absent list, which an optional keeps distinct from a list that is
  // present but empty.
  ASSERT_FALSE(np.Spec.Ingress.has_value());

  struct Refused {
    const char* what;
    // Each change is applied to a fresh copy of `np`, so one case cannot hide the failure of
    // another.
    std::function<void(api::NetworkPolicy&)> change;
  } refused[] = {
      {"the pod selector", [](api::NetworkPolicy& p) { p.Spec.PodSelector.MatchLabels = {{"app", "b"}}; }},
      {"a rule where none was stored", [](api::NetworkPolicy& p) { p.Spec.Ingress.emplace(1); }},
  };
  for (const auto& r : refused) {
    api::NetworkPolicy changed = np;
    r.change(changed);
    auto res = put(changed);
    // The code alone would also fit other validation failures, so the message is checked too, to
    // prove that the spec rule did the refusing.
    EXPECT_EQ(registrytest::Code(res.err), 422) << r.what << ": " << res.err.Text();
    EXPECT_NE(res.err.Text().find("updates to networkpolicy spec are forbidden."), std::string::npos)
        << r.what << ": " << res.err.Text();
  }

  // An empty rule list where none was stored is the same spec.
  api::NetworkPolicy empty = np;
  // emplace() without arguments gives a present list of length 0, unlike emplace(1) above, which
  // gives one default rule. In memory this differs from `np`, yet the write must pass.
  empty.Spec.Ingress.emplace();
  auto same = put(empty);
  EXPECT_FALSE(same.err) << same.err.Text();

  // Labels change without a resource version; the generation stays.
  api::NetworkPolicy labels = np;
  labels.ObjectMeta.Labels = {{"x", "y"}};
  // With no version the write is unconditional, which this kind accepts; disruption budgets refuse
  // the same request.
  labels.ObjectMeta.ResourceVersion.clear();
  auto res = put(labels);
  // Stops the test on an error, since the next checks dereference the returned object.
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::NetworkPolicy>()->ObjectMeta.Generation, 1);
  EXPECT_EQ(res.object->As<api::NetworkPolicy>()->ObjectMeta.Labels.at("x"), "y");

  // An update of a name that was never stored must report NotFound and not create the object.
  // Version and UID belong to `np`, so both are cleared to leave the name as the deciding
  // difference.
  api::NetworkPolicy ghost = np;
  ghost.ObjectMeta.Name = "ghost";
  ghost.ObjectMeta.ResourceVersion.clear();
  ghost.ObjectMeta.UID.clear();
  auto missing = put(ghost);
  EXPECT_TRUE(apierrors::IsNotFound(missing.err)) << missing.err.Text();
  // The error names the resource qualified by its group: "networkpolicies" joined by a dot to
  // "networking.cvz.internal".
  EXPECT_NE(missing.err.Text().find("networkpolicies.networking.cvz.internal"), std::string::npos) << missing.err.Text();
}

// Calls the attribute function directly, so no store has to be started.
TEST(NetworkingNetworkPolicyAttrs, NameNamespaceLabelsOtherKindsRefused) {
  runtime::Object other = runtime::Object::From(pkg::api::Pod{});
  // An object of another kind must come back as an error status, with this exact text.
  EXPECT_EQ(GetAttrs()(other).status().message(), "given object is not a NetworkPolicy.");

  api::NetworkPolicy np;
  np.ObjectMeta.Name = "np";
  np.ObjectMeta.Namespace = "ns";
  np.ObjectMeta.Labels = {{"app", "a"}};
  runtime::Object obj = runtime::Object::From(np);
  auto attrs = GetAttrs()(obj);
  ASSERT_TRUE(attrs.ok()) << attrs.status().ToString();
  EXPECT_EQ(attrs->Labels.at("app"), "a");
  // Compares the whole set, so an additional selectable field fails the test just as a missing one
  // does.
  EXPECT_EQ(attrs->Fields, (machinery::fields::Set{{"metadata.name", "np"}, {"metadata.namespace", "ns"}}));
  EXPECT_FALSE(attrs->Uninitialized);
}

}  // namespace
}  // namespace unicorv::pkg::registry::networking::networkpolicy::storage
