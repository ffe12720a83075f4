// Pod presets over the real store: the stored spec never changes and the
// generation stays 1.
#include "pkg/registry/settings/podpreset/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/settings/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::settings::podpreset::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::settings;
namespace rest = ::unicorv::server::registry::rest;

// Creates a preset, then updates its selector and labels together. The update must succeed with
// the label stored and the selector unchanged, which shows that a spec change is dropped rather
// than refused.
TEST(PodPresetStorage, SpecNeverChanges) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"settings.cvz.internal", "v1alpha1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");

  api::PodPreset in;
  in.ObjectMeta.Name = "p";
  in.ObjectMeta.Namespace = "ns";
  // Deliberately not 1, so the check after the create proves that the sent generation is
  // overwritten.
  in.ObjectMeta.Generation = 4;
  in.Spec.Selector.MatchLabels = {{"app", "a"}};
  pkg::api::EnvVar env;
  env.Name = "MODE";
  env.Value = "fast";
  in.Spec.Env = std::vector<pkg::api::EnvVar>{env};
  auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out->As<api::PodPreset>()->ObjectMeta.Generation, 1);

  // Starting from the created object carries over the metadata the store gave it, so only the
  // selector and the labels differ.
  api::PodPreset next = *out->As<api::PodPreset>();
  next.Spec.Selector.MatchLabels = {{"app", "b"}};
  next.ObjectMeta.Labels = {{"x", "y"}};
  auto res = (*s)->Update(ctx, "p", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(next), &pkg::api::Scheme()));
  ASSERT_FALSE(res.err) << res.err.Text();
  const api::PodPreset& stored = *res.object->As<api::PodPreset>();
  // The update sent "b"; the stored "a" wins.
  EXPECT_EQ(stored.Spec.Selector.MatchLabels.at("app"), "a");
  // Shows that the update really was written and not skipped as a whole.
  EXPECT_EQ(stored.ObjectMeta.Labels.at("x"), "y");
  // Neither the label change nor the attempted spec change raises the generation.
  EXPECT_EQ(stored.ObjectMeta.Generation, 1);
}

}  // namespace
}  // namespace unicorv::pkg::registry::settings::podpreset::storage
