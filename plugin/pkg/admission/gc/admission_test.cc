/*
 * Runs the owner reference check over a table of pod creates and updates, with a fake authorizer
 * that both answers and records each question. Every row gets a new authorizer and plugin but
 * shares one mapper, so the recorded questions belong to that row alone. A row passes when both
 * the error text and the ordered list of questions match. After the table come an owner kind that
 * the mapper lacks and a plugin with nothing set.
 */
#include "plugin/pkg/admission/gc/admission.h"

#include <gtest/gtest.h>

#include <set>

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::gc {
namespace {

namespace api = ::unicorv::pkg::api;
namespace meta = machinery::api::meta;
namespace metav1 = machinery::apis::meta::v1;
using sadmission::AttributesRecord;
using sadmission::Error;

// Allows the verb/resource/subresource triples it was given, for user "alice".
class Rules : public authorizer::Authorizer {
 public:
  explicit Rules(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
  authorizer::Decision Authorize(const sadmission::request::Context&, const authorizer::Attributes& a) const override {
    // Recorded before the decision, so refused questions show up too. An empty subresource still
    // leaves its slash, as in "delete pods/ team/web".
    asked.push_back(a.GetVerb() + " " + a.GetResource() + "/" + a.GetSubresource() + " " + a.GetNamespace() + "/" +
                    a.GetName());
    // Namespace, name and user are not part of the key, so "delete pods/" allows deleting a pod of
    // any name.
    if (allowed_.contains(a.GetVerb() + " " + a.GetResource() + "/" + a.GetSubresource())) {
      return authorizer::Decision::Allow();
    }
    return authorizer::Decision::Deny("no rule");
  }
  mutable std::vector<std::string> asked;

 private:
  std::set<std::string> allowed_;
};

metav1::OwnerReference Owner(std::string uid, bool block = false) {
  metav1::OwnerReference r;
  r.APIVersion = "v1";
  r.Kind = "ReplicationController";
  // Must come before uid is moved away below; Owner("1") gives the name rc-1 and the UID 1.
  r.Name = "rc-" + uid;
  r.UID = std::move(uid);
  if (block) r.BlockOwnerDeletion = true;
  return r;
}

machinery::runtime::ObjectPtr PodWith(std::vector<metav1::OwnerReference> refs) {
  api::Pod p;
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.OwnerReferences = std::move(refs);
  return machinery::runtime::MakeObject(p);
}

TEST(OwnerReferencesPermissions, Table) {
  // Knows a single kind, the namespaced ReplicationController, which is why the expected
  // finalizers question names replicationcontrollers in the pod's namespace, team.
  auto mapper = std::make_shared<meta::DefaultRESTMapper>(
      std::vector<machinery::runtime::schema::GroupVersion>{{"", "v1"}},
      [](const machinery::runtime::schema::GroupVersion&) { return meta::MapResult<meta::VersionInterfaces>{}; });
  mapper->Add({"", "v1", "ReplicationController"}, meta::NamespaceScope());

  // A null old makes the case a create, otherwise it is an update. An empty error means the pod is
  // admitted.
  struct Case {
    const char* what;
    std::set<std::string> allowed;
    machinery::runtime::ObjectPtr now, old;
    std::string error;
    std::vector<std::string> asked;
  };
  // In the last row owner 1 blocks before and after, and owner 2 is added without blocking. The
  // references changed, so delete is asked, but no block is new and the finalizers question must
  // not appear.
  std::vector<Case> cases = {
      {"no owners on create", {}, PodWith({}), nullptr, "", {}},
      {"owners unchanged on update", {}, PodWith({Owner("1")}), PodWith({Owner("1")}), "", {}},
      {"owners set by one who may delete", {"delete pods/"}, PodWith({Owner("1")}), nullptr, "",
       {"delete pods/ team/web"}},
      {"owners set by one who may not delete", {}, PodWith({Owner("1")}), PodWith({}),
       R"(pods "web" is forbidden: cannot set an ownerRef on a resource you can't delete: no rule, <nil>)",
       {"delete pods/ team/web"}},
      {"blocking needs the owner's finalizers", {"delete pods/"}, PodWith({Owner("1", true)}), nullptr,
       R"(pods "web" is forbidden: cannot set blockOwnerDeletion if an ownerReference refers to a resource you can't set finalizers on: no rule, <nil>)",
       {"delete pods/ team/web", "update replicationcontrollers/finalizers team/rc-1"}},
      {"blocking allowed", {"delete pods/", "update replicationcontrollers/finalizers"}, PodWith({Owner("1", true)}),
       nullptr, "", {"delete pods/ team/web", "update replicationcontrollers/finalizers team/rc-1"}},
      {"a block kept from before is not asked again", {"delete pods/"}, PodWith({Owner("1", true), Owner("2")}),
       PodWith({Owner("1", true)}), "", {"delete pods/ team/web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rules = std::make_shared<Rules>(c.allowed);
    OwnerReferencesPermissions plugin;
    plugin.SetAuthorizer(rules);
    plugin.SetRESTMapper(mapper);
    ASSERT_FALSE(plugin.Validate());
    auto op = c.old ? sadmission::Operation::kUpdate : sadmission::Operation::kCreate;
    Error err = plugin.Admit(sadmission::request::Context(),
                             AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "", op, c.now,
                                              c.old, nullptr));
    EXPECT_EQ(err.Text(), c.error);
    // Compares order and number as well, so a needless or repeated question fails the row.
    EXPECT_EQ(rules->asked, c.asked);
  }

  // An owner kind the mapper does not know.
  OwnerReferencesPermissions plugin;
  // Delete is allowed here, so the refusal must come from the kind that cannot be mapped.
  plugin.SetAuthorizer(std::make_shared<Rules>(std::set<std::string>{"delete pods/"}));
  plugin.SetRESTMapper(mapper);
  auto ref = Owner("9", true);
  ref.Kind = "Mystery";
  Error err = plugin.Admit(sadmission::request::Context(),
                           AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                            sadmission::Operation::kCreate, PodWith({ref}), nullptr, nullptr));
  EXPECT_TRUE(machinery::api::errors::IsForbidden(err));
  EXPECT_NE(err.Text().find("cannot find RESTMapping for APIVersion v1 Kind Mystery"), std::string::npos) << err.Text();
  // With both members unset, the authorizer is the one reported, which pins the order of the two
  // checks.
  EXPECT_EQ(OwnerReferencesPermissions().Validate().Text(), "missing authorizer");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::gc
