// Persistent volume claims over the real store: the main path never writes
// the status and "status" never the spec; name and namespace to select on.
#include "pkg/registry/core/persistentvolumeclaim/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "machinery/fields/fields.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::persistentvolumeclaim::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
using ::unicorv::machinery::api::resource::MustParse;

// A claim meant to be accepted as is. Its namespace matches the "ns" context that the test sends
// its requests in.
api::PersistentVolumeClaim Claim(const std::string& name) {
  api::PersistentVolumeClaim c;
  c.ObjectMeta.Name = name;
  c.ObjectMeta.Namespace = "ns";
  c.Spec.AccessModes = {api::kReadWriteOnce};
  c.Spec.Resources.Requests = {{"storage", MustParse("1Gi")}};
  return c;
}

TEST(ClaimStorage, SpecAndStatusAreWrittenByTheirOwnPaths) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(hoard.options());
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ(s->Main->ShortNames(), std::vector<std::string>{"pvc"});
  const auto ctx = registrytest::NamespaceContext("ns");
  // Generic over the path because the main and status endpoints are of different types.
  auto put = [&](const auto& path, const api::PersistentVolumeClaim& c) { return registrytest::Put(path, ctx, c); };

  api::PersistentVolumeClaim in = Claim("c");
  in.Status.Phase = api::kClaimBound;
  in.Status.Capacity = {{"storage", MustParse("1Gi")}};
  auto [out, err] = s->Main->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::PersistentVolumeClaim made = *out->As<api::PersistentVolumeClaim>();
  EXPECT_EQ(made.Status.Phase, api::kClaimPending);  // stored empty, read through the defaults
  EXPECT_TRUE(made.Status.Capacity.empty());

  // The main path must accept this request yet ignore the phase, rather than refuse it.
  api::PersistentVolumeClaim main = made;
  main.Status.Phase = api::kClaimBound;
  auto res = put(*s->Main, main);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::PersistentVolumeClaim>()->Status.Phase, api::kClaimPending);

  // Taken from the last result, not from the first copy, so the update builds on the claim's
  // latest stored state.
  api::PersistentVolumeClaim status = *res.object->As<api::PersistentVolumeClaim>();
  status.Status.Phase = api::kClaimBound;
  // A spec change sent through the status path: the phase must become Bound while the volume name
  // stays empty.
  status.Spec.VolumeName = "pv-1";
  res = put(*s->Status, status);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::PersistentVolumeClaim>()->Status.Phase, api::kClaimBound);
  EXPECT_TRUE(res.object->As<api::PersistentVolumeClaim>()->Spec.VolumeName.empty());

  // A second claim in the same namespace, so that a selector which filters nothing would return
  // two names and fail.
  ASSERT_FALSE(s->Main->Create(ctx, runtime::MakeObject(Claim("other")), false).second);
  // The short and the long spelling of the name must select alike. The last selector joins two
  // terms, and both have to hold.
  for (const char* selector : {"metadata.name=c", "name=c", "metadata.namespace=ns,name=c"}) {
    machinery::apis::meta::internalversion::ListOptions opts;
    opts.FieldSelector = machinery::fields::ParseSelectorOrDie(selector);
    auto [list, lerr] = s->Main->List(ctx, &opts);
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(registrytest::Names<api::PersistentVolumeClaimList>(list), std::vector<std::string>{"c"}) << selector;
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::persistentvolumeclaim::storage
