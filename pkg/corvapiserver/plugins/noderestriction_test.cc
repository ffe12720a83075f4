/*
 * Checks that the wrapper refuses to validate without a pod source and, once it has one, decides
 * deletes by the stored pod's node. A fake store holds one pod bound to n1 and one bound to n2,
 * and a caller acting as node n1 tries to delete each, then a pod that is not stored.
 */
#include "pkg/corvapiserver/plugins/noderestriction.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/attributes.h"

namespace unicorv::pkg::corvapiserver::plugins {
namespace {

namespace apierrors = machinery::api::errors;
namespace sadmission = server::admission;

// Finds pods by name alone; the namespace is ignored. A missing name gives a NotFound error, which
// the plugin has to tell apart from a failed lookup.
struct FakePods : listers::PodGetter {
  listers::Got<api::Pod> Get(const sadmission::request::Context&, const std::string&, const std::string& name) override {
    auto it = pods.find(name);
    if (it == pods.end()) return {{}, apierrors::ToError(apierrors::NewNotFound({"", "pods"}, name))};
    return {it->second, {}};
  }
  std::map<std::string, api::Pod> pods;
};

TEST(NodeRestriction, ReadsStoredPodsThroughTheSources) {
  auto pods = std::make_shared<FakePods>();
  api::Pod mine, theirs;
  mine.Spec.NodeName = "n1";
  theirs.Spec.NodeName = "n2";
  pods->pods = {{"mine", mine}, {"theirs", theirs}};
  NodeRestriction plugin;
  EXPECT_EQ(plugin.Validate().Text(), "missing pod getter");
  auto sources = std::make_shared<listers::Sources>();
  sources->pods = pods;
  plugin.SetInternalCorvInformerFactory(sources);
  ASSERT_FALSE(plugin.Validate());

  auto node = std::make_shared<server::authentication::user::DefaultInfo>(
      "system:node:n1", "", std::vector<std::string>{"system:nodes"});
  // Both object arguments are null, so the pod's node can only come from the store.
  auto del = [&](const std::string& name) {
    return plugin.Admit(sadmission::request::Context(),
                        sadmission::AttributesRecord({"", "v1", "Pod"}, "team", name, {"", "v1", "pods"}, "",
                                                     sadmission::Operation::kDelete, nullptr, nullptr, node));
  };
  EXPECT_FALSE(del("mine"));
  EXPECT_TRUE(apierrors::IsForbidden(del("theirs")));
  EXPECT_FALSE(del("gone"));  // already deleted: nothing to protect
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::plugins
