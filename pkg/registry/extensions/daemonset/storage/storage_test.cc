// Daemon sets over the real store: the template generation on create and
// update, and the status path that keeps the spec but takes labels.
#include "pkg/registry/extensions/daemonset/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::daemonset::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// Builds the smallest daemon set these tests need. The selector and the template labels must carry
// the same pair, app=d, since validation wants a selector that matches its own template. The
// template generation is passed in because it is the value under test.
ext::DaemonSet ValidDaemonSet(const std::string& name, int64_t template_generation) {
  ext::DaemonSet ds;
  ds.ObjectMeta.Name = name;
  ds.ObjectMeta.Namespace = "ns";
  metav1::LabelSelector sel;
  sel.MatchLabels = {{"app", "d"}};
  ds.Spec.Selector = sel;
  ds.Spec.Template = grouptest::ValidTemplate({{"app", "d"}});
  ds.Spec.UpdateStrategy.Type = ext::kOnDeleteDaemonSetStrategyType;
  ds.Spec.TemplateGeneration = template_generation;
  return ds;
}

TEST(DaemonSetStorage, TemplateGenerationFollowsTheTemplate) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  // Sends a whole object through either the main or the status store, taking the name from the
  // object itself. The update info is a temporary that lives until Update has returned.
  auto put = [&](const rest::Updater& u, const ext::DaemonSet& ds) {
    return u.Update(ctx, ds.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(ds), &pkg::api::Scheme()));
  };

  // A create raises anything below 1 to 1 and keeps the rest: 0 and -3 are stored as 1, while 7
  // stays 7. The object's own generation starts at 1 in each case.
  for (auto [name, sent, stored] : {std::tuple{"zero", 0, 1}, std::tuple{"neg", -3, 1}, std::tuple{"seven", 7, 7}}) {
    auto [out, err] = s->main->Create(ctx, runtime::MakeObject(ValidDaemonSet(name, sent)), false);
    ASSERT_FALSE(err) << name << ": " << err.Text();
    EXPECT_EQ(out->As<ext::DaemonSet>()->Spec.TemplateGeneration, stored) << name;
    EXPECT_EQ(out->As<ext::DaemonSet>()->ObjectMeta.Generation, 1) << name;
  }

  struct Step {
    const char* what;
    std::function<void(ext::DaemonSet&)> change;
    int64_t template_generation, generation;
  };
  // The steps build on each other, so their order matters. From 7 and 1, a new image gives 8 and
  // 2, a spec change outside the template gives 8 and 3, and a client's template generation of 40
  // is replaced by the stored 8, which leaves nothing changed.
  const Step steps[] = {
      {"template", [](ext::DaemonSet& d) { d.Spec.Template.Spec.Containers[0].Image = "other"; }, 8, 2},
      {"min ready", [](ext::DaemonSet& d) { d.Spec.MinReadySeconds = 5; }, 8, 3},
      {"template generation only", [](ext::DaemonSet& d) { d.Spec.TemplateGeneration = 40; }, 8, 3},
  };
  for (const auto& step : steps) {
    // Reads again and copies, so each step edits what the previous one stored.
    ext::DaemonSet next = *s->main->Get(ctx, "seven", {}).first->As<ext::DaemonSet>();
    step.change(next);
    auto res = put(*s->main, next);
    ASSERT_FALSE(res.err) << step.what << ": " << res.err.Text();
    EXPECT_EQ(res.object->As<ext::DaemonSet>()->Spec.TemplateGeneration, step.template_generation) << step.what;
    EXPECT_EQ(res.object->As<ext::DaemonSet>()->ObjectMeta.Generation, step.generation) << step.what;
  }

  // One status write changes spec, labels and status together. The 99 is dropped in favour of the
  // stored 5, the labels and the ready count are taken, and the generation stays at 3.
  ext::DaemonSet st = *s->main->Get(ctx, "seven", {}).first->As<ext::DaemonSet>();
  st.Spec.MinReadySeconds = 99;
  st.ObjectMeta.Labels = {{"new", "label"}};
  st.Status.NumberReady = 1;
  auto res = put(*s->status, st);
  ASSERT_FALSE(res.err) << res.err.Text();
  const ext::DaemonSet& out = *res.object->As<ext::DaemonSet>();
  EXPECT_EQ(out.Spec.MinReadySeconds, 5);
  EXPECT_EQ(out.ObjectMeta.Labels, (std::map<std::string, std::string>{{"new", "label"}}));
  EXPECT_EQ(out.Status.NumberReady, 1);
  EXPECT_EQ(out.ObjectMeta.Generation, 3);
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::daemonset::storage
