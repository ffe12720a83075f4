/*
 * Runs the plugin over a table of pods and namespaces, then checks which configurations are
 * accepted. One fake object serves as both the namespace cache and the live client, and counts its
 * live reads, so the test can tell which way a lookup went. The table shares a single plugin built
 * from one parsed configuration, and the unknown namespace is tried last.
 */
#include "plugin/pkg/admission/podnodeselector/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::podnodeselector {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Error;

// Both lookups read the same map, so a name missing from the cache is missing live too. That makes
// the fallback visible through the counter alone.
struct Namespaces : initializer::NamespaceLister, initializer::ExternalClientSet {
  initializer::NamespaceResult Get(const std::string& name) const override {
    auto it = cached.find(name);
    // The error has to be a genuine not-found, because Admit goes to the client for no other kind.
    if (it == cached.end()) return {nullptr, apierrors::ToError(apierrors::NewNotFound({"", "namespaces"}, name))};
    return {it->second, {}};
  }
  initializer::NamespaceResult GetNamespace(const sadmission::request::Context&, const std::string& name) override {
    ++live;
    return Get(name);
  }
  std::map<std::string, initializer::NamespacePtr> cached;
  int live = 0;
};

// A nullopt selector leaves the annotation out, while "" sets it to empty text; the plugin treats
// the two differently.
initializer::NamespacePtr Ns(const std::string& name, std::optional<std::string> selector) {
  auto ns = std::make_shared<api::Namespace>();
  ns->ObjectMeta.Name = name;
  if (selector) ns->ObjectMeta.Annotations[kNamespaceNodeSelectorAnnotation] = *selector;
  return ns;
}

TEST(PodNodeSelector, Table) {
  auto config = ReadConfig(R"(
podNodeSelectorPluginConfig:
  clusterDefaultNodeSelector: "env=prod"
  limited: "env=dev,disk=ssd"
)");
  ASSERT_TRUE(config.ok()) << config.status().message();
  auto namespaces = std::make_shared<Namespaces>();
  namespaces->cached = {{"plain", Ns("plain", std::nullopt)},
                        {"own", Ns("own", "env=qa")},
                        {"none", Ns("none", "")},
                        {"limited", Ns("limited", "env=dev")}};
  PodNodeSelector plugin(*config);
  // No sync function is given, and the cases below expect requests to go ahead without one.
  plugin.SetNamespaceLister(namespaces, nullptr);
  plugin.SetExternalCorvClientSet(namespaces);
  // An Error tests true when it holds a failure, so this asserts that both sources are in place.
  ASSERT_FALSE(plugin.Validate());

  // For refused pods `error` holds the full message and `want` is not compared; for admitted pods
  // `error` is empty.
  struct Case {
    const char* what;
    std::string ns;
    std::map<std::string, std::string> selector, want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"the cluster default", "plain", {{"zone", "a"}}, {{"env", "prod"}, {"zone", "a"}}, ""},
      {"the namespace's annotation wins", "own", {}, {{"env", "qa"}}, ""},
      {"an empty annotation means none", "none", {{"zone", "a"}}, {{"zone", "a"}}, ""},
      {"a conflict", "own", {{"env", "prod"}}, {},
       R"(pods "web" is forbidden: pod node label selector conflicts with its namespace node label selector)"},
      {"within the whitelist", "limited", {{"disk", "ssd"}}, {{"env", "dev"}, {"disk", "ssd"}}, ""},
      {"outside the whitelist", "limited", {{"gpu", "yes"}}, {},
       R"(pods "web" is forbidden: pod node label selector labels conflict with its namespace whitelist)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.Spec.NodeSelector = c.selector;
    auto obj = machinery::runtime::MakeObject(pod);
    Error err = plugin.Admit(sadmission::request::Context(),
                             AttributesRecord({"", "v1", "Pod"}, c.ns, "web", {"", "v1", "pods"}, "",
                                              sadmission::Operation::kCreate, obj, nullptr, nullptr));
    EXPECT_EQ(err.Text(), c.error);
    if (!err) {
      // Read back through the object handed to Admit, which is where the plugin makes its change.
      // For "plain", the pod's zone=a is joined by env=prod from the default.
      EXPECT_EQ(obj->As<api::Pod>()->Spec.NodeSelector, c.want);
    }
  }
  // A namespace the cache does not know is read live.
  Error err = plugin.Admit(sadmission::request::Context(),
                           AttributesRecord({"", "v1", "Pod"}, "ghost", "web", {"", "v1", "pods"}, "",
                                            sadmission::Operation::kCreate, machinery::runtime::MakeObject(api::Pod()),
                                            nullptr, nullptr));
  // Both lookups report not-found for "ghost", and Admit wraps that as an internal error instead
  // of returning it as it is.
  EXPECT_TRUE(apierrors::IsInternalError(err));
  // Exactly one also shows that the table's namespaces were all answered from the cache.
  EXPECT_EQ(namespaces->live, 1);
}

// The first two inputs have no section and give an empty map. The other three fail at successive
// checks: the section is a list, a selector is a map, and a selector text does not parse.
TEST(PodNodeSelector, Configuration) {
  EXPECT_TRUE(ReadConfig(std::nullopt)->empty());
  EXPECT_TRUE(ReadConfig("other: 1")->empty());
  EXPECT_FALSE(ReadConfig("podNodeSelectorPluginConfig: [1]").ok());
  EXPECT_FALSE(ReadConfig("podNodeSelectorPluginConfig:\n  ns: {a: b}").ok());
  EXPECT_FALSE(ReadConfig("podNodeSelectorPluginConfig:\n  ns: \"a=b=c\"").ok());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::podnodeselector
