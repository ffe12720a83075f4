// Webhook configurations over the real store: each fault of an update is
// named once.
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

  api::ExternalAdmissionHookConfiguration bad = *out->As<api::ExternalAdmissionHookConfiguration>();
  bad.ExternalAdmissionHooks[0].FailurePolicy = "Maybe";
  auto res = (*s)->Update(ctx, "hooks", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(bad), &pkg::api::Scheme()));
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"externalAdmissionHooks[0].failurePolicy"})
      << res.err.Text();
}

}  // namespace
}  // namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration::storage
