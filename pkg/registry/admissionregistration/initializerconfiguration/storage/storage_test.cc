// Initializer configurations over the real store: versioned updates only, a
// generation that follows the initializer list by plain comparison, and each
// fault of an update named once.
#include "pkg/registry/admissionregistration/initializerconfiguration/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/admissionregistration/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::admissionregistration::initializerconfiguration::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::admissionregistration;
namespace rest = ::unicorv::server::registry::rest;

// The steps build on each other: a write must start from the object the last successful write
// returned, since a stale version would be refused before the rule under test is reached.
TEST(InitializerConfigurationStorage, VersionedUpdatesAndGeneration) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"admissionregistration.cvz.internal", "v1alpha1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const rest::Context ctx;
  // Sends a whole object as an update under its own name. The temporary info object lives until
  // the full expression ends, so it outlasts the Update call that reads it.
  auto put = [&](const api::InitializerConfiguration& c) {
    return (*s)->Update(ctx, c.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(c), &pkg::api::Scheme()));
  };

  api::InitializerConfiguration in;
  in.ObjectMeta.Name = "c";
  auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::InitializerConfiguration c = *out->As<api::InitializerConfiguration>();
  EXPECT_EQ(c.ObjectMeta.Generation, 1);

  api::InitializerConfiguration unversioned = c;
  // Clearing the version makes the update unconditional, which this kind forbids, so the answer is
  // 422. Nothing is written, and `c` still holds the current version for the next step.
  unversioned.ObjectMeta.ResourceVersion.clear();
  EXPECT_EQ(registrytest::Code(put(unversioned).err), 422);

  api::InitializerConfiguration labels = c;
  labels.ObjectMeta.Labels = {{"a", "b"}};
  auto res = put(labels);
  ASSERT_FALSE(res.err) << res.err.Text();
  // Labels lie outside the compared list, so the generation stays at 1.
  EXPECT_EQ(res.object->As<api::InitializerConfiguration>()->ObjectMeta.Generation, 1);

  api::InitializerConfiguration more = *res.object->As<api::InitializerConfiguration>();
  // The list goes from empty to one entry, which differs, so 1 becomes 2.
  more.Initializers.push_back({"init.corvane.internal", {}, std::nullopt});
  res = put(more);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::InitializerConfiguration>()->ObjectMeta.Generation, 2);

  // An update breaking one rule is told of it once.
  api::InitializerConfiguration bad = *res.object->As<api::InitializerConfiguration>();
  // The name now has two dot-separated parts, where the accepted one had three.
  bad.Initializers[0].Name = "one.dot";
  res = put(bad);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  // Compares the whole cause list, so a second report of the same field would fail here too.
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"initializers[0].name"}) << res.err.Text();
}

}  // namespace
}  // namespace unicorv::pkg::registry::admissionregistration::initializerconfiguration::storage
