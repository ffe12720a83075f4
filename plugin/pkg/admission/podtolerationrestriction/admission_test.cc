/*
 * Admits pods carrying various tolerations into three in-memory namespaces and checks what the
 * plugin does with them. One namespace has both default and whitelist annotations, one has a
 * default annotation that does not parse, and one has none. Each table row runs a single Admit
 * call on a fresh pod through one shared plugin, so a row must not depend on what an earlier one
 * did. A refused row is checked by its exact message, an admitted one by the tolerations left on
 * the object.
 */
#include "plugin/pkg/admission/podtolerationrestriction/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::podtolerationrestriction {
namespace {

namespace apierrors = machinery::api::errors;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

// Stands in for both the lister and the client, so the plugin finds the same namespaces whichever
// of the two it asks.
struct Namespaces : initializer::NamespaceLister, initializer::ExternalClientSet {
  initializer::NamespaceResult Get(const std::string& name) const override {
    auto it = cached.find(name);
    // A missing name has to come back as a real NotFound error, not just a null pointer, for the
    // answer to look like that of a lookup that failed.
    if (it == cached.end()) return {nullptr, apierrors::ToError(apierrors::NewNotFound({"", "namespaces"}, name))};
    return {it->second, {}};
  }
  initializer::NamespaceResult GetNamespace(const sadmission::request::Context&, const std::string& name) override {
    return Get(name);
  }
  std::map<std::string, initializer::NamespacePtr> cached;
};

api::Toleration T(std::string key, std::string value, std::string effect = "NoSchedule") {
  return {.Key = std::move(key), .Operator = "Equal", .Value = std::move(value), .Effect = std::move(effect)};
}

TEST(PodTolerationRestriction, Table) {
  auto ns = std::make_shared<api::Namespace>();
  ns->ObjectMeta.Name = "team";
  // The default toleration is on the whitelist too. Without that, a create with no tolerations
  // would be given the default and then be refused by the whitelist.
  ns->ObjectMeta.Annotations = {
      {kDefaultTolerationsAnnotation, R"([{"key":"dedicated","operator":"Equal","value":"team","effect":"NoSchedule"}])"},
      {kTolerationsWhitelistAnnotation,
       R"([{"key":"dedicated","operator":"Equal","value":"team","effect":"NoSchedule"},
           {"key":"gpu","operator":"Equal","value":"yes","effect":"NoSchedule"},
           {"key":"spot","operator":"Exists","effect":"NoExecute","tolerationSeconds":60}])"}};
  auto bad = std::make_shared<api::Namespace>();
  bad->ObjectMeta.Name = "bad";
  // The text breaks off inside its first object, so it cannot be parsed as JSON.
  bad->ObjectMeta.Annotations = {{kDefaultTolerationsAnnotation, "[{"}};
  auto open = std::make_shared<api::Namespace>();
  open->ObjectMeta.Name = "open";
  auto namespaces = std::make_shared<Namespaces>();
  namespaces->cached = {{"team", ns}, {"bad", bad}, {"open", open}};
  PodTolerationRestriction plugin;
  plugin.SetNamespaceLister(namespaces, nullptr);
  plugin.SetExternalCorvClientSet(namespaces);

  struct Case {
    const char* what;
    std::string ns;
    Operation op;
    std::vector<api::Toleration> have, want;
    std::string error;
  };
  const auto team = T("dedicated", "team");
  // Takes the toleration by value, so the shared team value stays without seconds for the other
  // rows.
  auto seconds = [](api::Toleration t, int64_t s) {
    t.TolerationSeconds = s;
    return t;
  };
  auto spot = [&](int64_t s) {
    return seconds({.Key = "spot", .Operator = "Exists", .Effect = "NoExecute"}, s);
  };
  // Order counts in want, as whole vectors are compared. A create with gpu=yes ends as gpu, then
  // dedicated=team, while the same pod as an update keeps gpu alone. The whitelist allows spot for
  // 60 seconds, so 60 passes and 300 is refused.
  std::vector<Case> cases = {
      {"defaults added", "team", Operation::kCreate, {}, {team}, ""},
      {"the pod's first, then the defaults it lacks", "team", Operation::kCreate, {T("gpu", "yes")},
       {T("gpu", "yes"), team}, ""},
      {"the same toleration once", "team", Operation::kCreate, {team}, {team}, ""},
      {"a conflict with the defaults", "team", Operation::kCreate, {T("dedicated", "other")}, {},
       R"(pods "web" is forbidden: namespace tolerations and pod tolerations conflict)"},
      {"a conflict in the seconds alone", "team", Operation::kCreate, {seconds(team, 30)}, {},
       R"(pods "web" is forbidden: namespace tolerations and pod tolerations conflict)"},
      {"the whitelisted seconds", "team", Operation::kUpdate, {spot(60)}, {spot(60)}, ""},
      {"other seconds than the whitelisted", "team", Operation::kUpdate, {spot(300)}, {},
       R"(pods "web" is forbidden: pod tolerations (possibly merged with namespace default tolerations) conflict with its namespace whitelist)"},
      {"outside the whitelist", "team", Operation::kCreate, {T("ssd", "yes")}, {},
       R"(pods "web" is forbidden: pod tolerations (possibly merged with namespace default tolerations) conflict with its namespace whitelist)"},
      {"updates get no defaults but the whitelist", "team", Operation::kUpdate, {T("gpu", "yes")}, {T("gpu", "yes")}, ""},
      {"an update outside the whitelist", "team", Operation::kUpdate, {T("ssd", "yes")}, {},
       R"(pods "web" is forbidden: pod tolerations (possibly merged with namespace default tolerations) conflict with its namespace whitelist)"},
      {"no annotations", "open", Operation::kCreate, {T("ssd", "yes")}, {T("ssd", "yes")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.Spec.Tolerations = c.have;
    auto obj = machinery::runtime::MakeObject(pod);
    Error err = plugin.Admit(sadmission::request::Context(),
                             AttributesRecord({"", "v1", "Pod"}, c.ns, "web", {"", "v1", "pods"}, "", c.op, obj,
                                              nullptr, nullptr));
    // An admitted row expects an empty text, so this line also catches an unexpected refusal, for
    // which the check below is skipped.
    EXPECT_EQ(err.Text(), c.error);
    if (!err) {
      // Read back through obj, the object handed to Admit, because the plugin changes the
      // tolerations there. Refused rows leave want empty and are not compared.
      EXPECT_EQ(obj->As<api::Pod>()->Spec.Tolerations, c.want);
    }
  }
  // Broken annotations are the namespace's trouble and not the pod's, so even an empty pod gets an
  // internal error here instead of a forbidden one.
  Error err = plugin.Admit(sadmission::request::Context(),
                           AttributesRecord({"", "v1", "Pod"}, "bad", "web", {"", "v1", "pods"}, "", Operation::kCreate,
                                            machinery::runtime::MakeObject(api::Pod()), nullptr, nullptr));
  EXPECT_TRUE(apierrors::IsInternalError(err));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::podtolerationrestriction
