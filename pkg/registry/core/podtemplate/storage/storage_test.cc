// Pod templates over the real store: validated on create and update (each
// broken rule told once), never created by an update, exported as stored,
// and no field to select on.
#include "pkg/registry/core/podtemplate/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/fields/fields.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::podtemplate::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;

// A template meant to pass validation, so each case below can break just one thing. The spec is
// borrowed from the shared valid pod.
api::PodTemplate Template(const std::string& name) {
  api::PodTemplate t;
  t.ObjectMeta.Name = name;
  t.ObjectMeta.Namespace = "ns";
  t.Template.ObjectMeta.Labels = {{"app", "web"}};
  t.Template.Spec = registrytest::ValidPod("ns", name).Spec;
  return t;
}

TEST(PodTemplateStorage, ValidatedStoredAndExportedAsIs) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(hoard.options());
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const auto& store = **s;
  EXPECT_TRUE(store.ShortNames().empty());
  const auto ctx = registrytest::NamespaceContext("ns");
  // Sends the whole object as an update under its own name, so a changed name targets another
  // record.
  auto put = [&](const api::PodTemplate& t) {
    return store.Update(ctx, t.ObjectMeta.Name,
                        *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(t), &pkg::api::Scheme()));
  };

  api::PodTemplate empty = Template("empty");
  // A pod spec without containers is invalid, so the create must be refused with 422.
  empty.Template.Spec.Containers.clear();
  EXPECT_EQ(registrytest::Code(store.Create(ctx, runtime::MakeObject(empty), false).second), 422);

  auto [out, err] = store.Create(ctx, runtime::MakeObject(Template("t")), false);
  ASSERT_FALSE(err) << err.Text();
  // Copied from the create's result, not from Template, so the update starts from the object as
  // the store returned it.
  api::PodTemplate made = *out->As<api::PodTemplate>();

  api::PodTemplate broken = made;
  broken.Template.Spec.RestartPolicy = "Sometimes";
  auto res = put(broken);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  // Comparing the whole list also catches a rule reported twice: two equal entries would fail
  // here.
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"template.spec.restartPolicy"})
      << res.err.Text();
  // This template is valid, so the 404 comes from the missing record and not from validation.
  EXPECT_EQ(registrytest::Code(put(Template("absent")).err), 404) << "an update never creates a template";

  auto [exported, eerr] = store.Export(ctx, "t", {.Export = true});
  ASSERT_FALSE(eerr) << eerr.Text();
  // Compared with the created object, which also shows that the refused update above left the
  // stored template alone.
  EXPECT_EQ(exported->As<api::PodTemplate>()->Template, made.Template);

  // The template offers no field: a selector that asks for a value finds none.
  machinery::apis::meta::internalversion::ListOptions opts;
  // A template named "t" is stored by now, so an empty list comes from the selector and not from
  // an empty store.
  opts.FieldSelector = machinery::fields::ParseSelectorOrDie("metadata.name=t");
  auto [list, lerr] = store.List(ctx, &opts);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_TRUE(registrytest::Names<api::PodTemplateList>(list).empty());
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::podtemplate::storage
