// Storage classes over the real store: no namespace, a provisioner and
// parameters that cannot change, and deletes that answer the object.
#include "pkg/registry/storage/storageclass/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/storage/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::storage::storageclass::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::storage;
namespace rest = ::unicorv::server::registry::rest;

// Creates a class, tries a table of updates against it, then deletes it. Changes to the
// provisioner or parameters must be refused, a label change accepted, and the delete must return
// the class.
TEST(StorageClassStorage, ClusterScopedFixedProvisionerAndParameters) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"storage.cvz.internal", "v1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  // Carries no namespace, yet finds the object created under "ns" below, because the class is
  // stored cluster-wide.
  const rest::Context ctx;
  auto put = [&](const api::StorageClass& sc) {
    return (*s)->Update(ctx, sc.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(sc), &pkg::api::Scheme()));
  };

  api::StorageClass in;
  in.ObjectMeta.Name = "fast";
  // Set on purpose, in the object and in the create's context alike, to show that the namespace is
  // dropped and not stored.
  in.ObjectMeta.Namespace = "ns";
  in.Provisioner = "corvane.internal/local";
  auto [out, err] = (*s)->Create(registrytest::NamespaceContext("ns"), runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::StorageClass sc = *out->As<api::StorageClass>();
  EXPECT_EQ(sc.ObjectMeta.Namespace, "");

  struct Case {
    const char* what;
    std::function<void(api::StorageClass&)> change;
    const char* first_cause;  // "" : accepted
  };
  // The third row sets a parameters map that is present but empty. That counts as a change from
  // having none, so it is refused too.
  const Case cases[] = {
      {"provisioner", [](api::StorageClass& x) { x.Provisioner = "other/p"; }, "provisioner"},
      {"both", [](api::StorageClass& x) { x.Provisioner = "other/p"; x.Parameters = {{{"a", "b"}}}; }, "parameters"},
      {"empty parameters against none", [](api::StorageClass& x) { x.Parameters.emplace(); }, "parameters"},
      {"labels", [](api::StorageClass& x) { x.ObjectMeta.Labels = {{"a", "b"}}; }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from the created object, so changes don't add up from row to row.
    api::StorageClass next = sc;
    // Without a resource version the update isn't tied to one revision, so a refusal comes from
    // the rules and not from a version conflict.
    next.ObjectMeta.ResourceVersion.clear();
    c.change(next);
    auto res = put(next);
    if (*c.first_cause == '\0') {
      EXPECT_FALSE(res.err) << c.what << ": " << res.err.Text();
      continue;
    }
    // 422 is the code of an object that fails validation.
    ASSERT_EQ(registrytest::Code(res.err), 422) << c.what;
    const std::string text = res.err.Text();
    EXPECT_NE(text.find(std::string(c.first_cause) + ": Forbidden"), std::string::npos) << c.what << ": " << text;
    // With both fields changed, the parameters error must be reported before the provisioner one.
    if (std::string(c.what) == "both") EXPECT_LT(text.find("parameters"), text.find("provisioner")) << text;
  }

  auto del = (*s)->Delete(ctx, "fast", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  ASSERT_NE(del.object->As<api::StorageClass>(), nullptr);
  // The original provisioner is still there, so the refused updates left no trace.
  EXPECT_EQ(del.object->As<api::StorageClass>()->Provisioner, "corvane.internal/local");
}

}  // namespace
}  // namespace unicorv::pkg::registry::storage::storageclass::storage
