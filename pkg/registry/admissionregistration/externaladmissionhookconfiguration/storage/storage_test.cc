// Webhook configurations over the real store: cluster-scoped, versioned
// updates only, a generation that follows the hook list, deletes answered
// with a status, and each fault of an update named once.
#include "pkg/registry/admissionregistration/externaladmissionhookconfiguration/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/admissionregistration/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::admissionregistration;
namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// The steps depend on each other: one object, "hooks", is created, updated twice and then deleted,
// while `c` keeps its state as of creation for building the later requests.
TEST(ExternalAdmissionHookConfigurationStorage, ScopeVersionedUpdatesGenerationAndDelete) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"admissionregistration.cvz.internal", "v1alpha1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const rest::Context ctx;
  // The name in the request is taken from the object itself, so a case can aim at another object
  // just by renaming its copy.
  auto put = [&](const api::ExternalAdmissionHookConfiguration& c) {
    return (*s)->Update(ctx, c.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(c), &pkg::api::Scheme()));
  };

  api::ExternalAdmissionHookConfiguration in;
  in.ObjectMeta.Name = "hooks";
  // The namespace and the generation are both values that the store must not keep. The create call
  // also runs in a namespace context, so the checks below show that neither source of a namespace
  // sticks and that the generation starts at 1, not 9.
  in.ObjectMeta.Namespace = "ns";
  in.ObjectMeta.Generation = 9;
  auto [out, err] = (*s)->Create(registrytest::NamespaceContext("ns"), runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::ExternalAdmissionHookConfiguration c = *out->As<api::ExternalAdmissionHookConfiguration>();
  EXPECT_EQ(c.ObjectMeta.Namespace, "");
  EXPECT_EQ(c.ObjectMeta.Generation, 1);

  // Only the resource version is cleared, so the 422 can be put down to its absence. The refused
  // update changes nothing, which leaves the version in `c` good for the next step.
  api::ExternalAdmissionHookConfiguration unversioned = c;
  unversioned.ObjectMeta.ResourceVersion.clear();
  EXPECT_EQ(registrytest::Code(put(unversioned).err), 422);

  // A change of labels alone goes through but leaves the generation at 1, since the hook list is
  // the same.
  api::ExternalAdmissionHookConfiguration labels = c;
  labels.ObjectMeta.Labels = {{"a", "b"}};
  auto res = put(labels);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::ExternalAdmissionHookConfiguration>()->ObjectMeta.Generation, 1);

  // Starts from the result of the previous update, because the resource version in `c` is out of
  // date by now. The added hook moves the generation from 1 to 2.
  api::ExternalAdmissionHookConfiguration more = *res.object->As<api::ExternalAdmissionHookConfiguration>();
  more.ExternalAdmissionHooks.push_back({.Name = "hook.corvane.internal"});
  res = put(more);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::ExternalAdmissionHookConfiguration>()->ObjectMeta.Generation, 2);

  // The UID copied from the existing object is cleared as well, so that the unknown name is what
  // the request fails on.
  api::ExternalAdmissionHookConfiguration missing = c;
  missing.ObjectMeta.Name = "absent";
  missing.ObjectMeta.UID.clear();
  EXPECT_EQ(registrytest::Code(put(missing).err), 404);

  auto del = (*s)->Delete(ctx, "hooks", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  ASSERT_TRUE(del.object);
  // The typed view is null for an object of another type, so these two checks together show that
  // the answer is a status and not the deleted configuration.
  EXPECT_EQ(del.object->As<api::ExternalAdmissionHookConfiguration>(), nullptr);
  EXPECT_NE(del.object->As<metav1::Status>(), nullptr);
}

// Guards against the same fault being reported twice in one update. The list of cause fields is
// compared as a whole, so a repeated entry would fail just as a missing one would.
TEST(ExternalAdmissionHookConfigurationStorage, UpdateNamesEachFaultOnce) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"admissionregistration.cvz.internal", "v1alpha1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const rest::Context ctx;

  api::ExternalAdmissionHookConfiguration in;
  in.ObjectMeta.Name = "hooks";
  in.ExternalAdmissionHooks.push_back({.Name = "hook.corvane.internal"});
  auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();

  // Built from the created object, so its metadata is valid and the failure policy is the only
  // thing wrong with the update.
  api::ExternalAdmissionHookConfiguration bad = *out->As<api::ExternalAdmissionHookConfiguration>();
  bad.ExternalAdmissionHooks[0].FailurePolicy = "Maybe";
  auto res = (*s)->Update(ctx, "hooks", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(bad), &pkg::api::Scheme()));
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"externalAdmissionHooks[0].failurePolicy"})
      << res.err.Text();
}

}  // namespace
}  // namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration::storage
