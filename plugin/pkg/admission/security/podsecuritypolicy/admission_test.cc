// The policy plugin over policies held in a real informer cache and an
// authorizer that grants "use" of named policies to named users.
#include "plugin/pkg/admission/security/podsecuritypolicy/admission.h"

#include <gtest/gtest.h>

#include <set>

#include "machinery/api/errors/errors.h"
#include "plugin/pkg/admission/listers/informers/sources.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace user = server::authentication::user;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Operation;
using namespace std::chrono_literals;

// Sorts before "restricted" by name, so it is tried first for a user who may use both. RunAsAny
// and the "*" volume entry put no limits on the pod.
ext::PodSecurityPolicy Privileged() {
  ext::PodSecurityPolicy p;
  p.ObjectMeta.Name = "privileged";
  p.Spec.Privileged = true;
  p.Spec.HostNetwork = true;
  p.Spec.RunAsUser.Rule = p.Spec.SELinux.Rule = p.Spec.FSGroup.Rule = p.Spec.SupplementalGroups.Rule = "RunAsAny";
  p.Spec.Volumes = {"*"};
  return p;
}

// The low ends of the two ranges, 1000 and 3000, are the defaults the tests expect to find in an
// admitted pod. The volume list leaves out hostPath, which one case relies on.
ext::PodSecurityPolicy Restricted() {
  ext::PodSecurityPolicy p;
  p.ObjectMeta.Name = "restricted";
  p.Spec.RunAsUser.Rule = "MustRunAs";
  p.Spec.RunAsUser.Ranges = {{1000, 2000}};
  p.Spec.FSGroup.Rule = "MustRunAs";
  p.Spec.FSGroup.Ranges = {{3000, 4000}};
  p.Spec.SELinux.Rule = p.Spec.SupplementalGroups.Rule = "RunAsAny";
  p.Spec.RequiredDropCapabilities = {"NET_RAW"};
  p.Spec.Volumes = {"secret", "emptyDir"};
  return p;
}

// Has no security settings of its own, so whatever an admitted pod shows beyond this came from a
// policy or from the test case.
api::Pod PlainPod() {
  api::Pod p;
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.Namespace = "team";
  p.Spec.Containers.resize(1);
  p.Spec.Containers[0].Name = "app";
  return p;
}

// Wires the plugin to an informer cache filled by hand and to an authorizer driven by a set of
// user and policy pairs, so a test controls both which policies exist and who may use them.
class PodSecurityPolicyAdmission : public ::testing::Test {
 protected:
  PodSecurityPolicyAdmission() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";  // never dialled: the factory is not started
    c.QPS = -1;
    client_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(client_, 0s);
    auto sources = listers::informers::NewSources(*factory_, client_);
    // Without a synced function SetLister leaves the handler's readiness alone. The informers are
    // not started here, so there is no initial sync to wait for.
    plugin_.SetLister(sources->pod_security_policies, nullptr);
    // Who may use which policy.
    grants_ = {{"admin", "privileged"}, {"admin", "restricted"}, {"dev", "restricted"},
               {"system:serviceaccount:team:builder", "restricted"}};
    // Checks verb, resource, group and namespace as well as the pair, so a request the plugin
    // fills in wrongly is denied. It looks in grants_ at call time, which lets a test change the
    // grants between two calls.
    plugin_.SetAuthorizer(server::authorization::authorizer::MakeAuthorizerFunc(
        [this](const auto&, const server::authorization::authorizer::Attributes& r) {
          const bool ok = r.GetVerb() == "use" && r.GetResource() == "podsecuritypolicies" &&
                          r.GetAPIGroup() == "extensions" && r.GetNamespace() == "team" &&
                          grants_.count({r.GetUser()->GetName(), r.GetName()});
          return ok ? server::authorization::authorizer::Decision::Allow()
                    : server::authorization::authorizer::Decision::Deny();
        }));
  }
  // Adds to the indexer behind the plugin's lister, so the policy is visible to the next Admit. A
  // failed ASSERT here ends only this helper, not the test that called it.
  void Put(const ext::PodSecurityPolicy& p) {
    ASSERT_TRUE(factory_->Extensions().V1beta1().PodSecurityPolicies().Informer()->GetIndexer()
                    ->Add(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(p)))
                    .ok());
  }
  // The plugin writes into the pod held by obj, so callers inspect obj after the call. The name in
  // who is what the grants are matched against; the group plays no part in them.
  sadmission::Error Admit(const std::string& who, const machinery::runtime::ObjectPtr& obj, Operation op = Operation::kCreate,
                          machinery::runtime::ObjectPtr old = nullptr, const std::string& sub = "") {
    AttributesRecord a({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, sub, op, obj, std::move(old),
                       std::make_shared<user::DefaultInfo>(who, "", std::vector<std::string>{"system:authenticated"}));
    return plugin_.Admit({}, a);
  }

  std::shared_ptr<client::corvane::Clientset> client_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::set<std::pair<std::string, std::string>> grants_;
  // Declared last and so destroyed first, before the grants its authorizer reads and the factory
  // its lister came from.
  Plugin plugin_;
};

// The admin's case needs both policies in the cache, since "privileged" then wins by name. The
// stranger has no grant at all, so the last case passes only through the account name
// system:serviceaccount:team:builder.
TEST_F(PodSecurityPolicyAdmission, FirstUsablePolicyThatAdmitsWins) {
  ASSERT_FALSE(plugin_.Validate());
  Put(Restricted());
  Put(Privileged());
  struct Case {
    const char* what;
    std::string who;
    std::function<void(api::Pod&)> change;
    std::string policy;  // empty: refused
    std::string refusal;
  };
  // The refusals for "dev" all come from "restricted", the one policy that user may use; user 5,
  // for example, lies outside 1000 to 2000.
  const std::vector<Case> cases = {
      {"a plain pod under the only usable policy", "dev", [](api::Pod&) {}, "restricted", ""},
      {"a forged annotation is overwritten", "dev",
       [](api::Pod& p) { p.ObjectMeta.Annotations[kValidatedPSPAnnotation] = "privileged"; }, "restricted", ""},
      {"privileged refused without the privileged policy", "dev",
       [](api::Pod& p) { p.Spec.Containers[0].SecurityContext = api::SecurityContext{.Privileged = true}; }, "",
       "Privileged containers are not allowed"},
      {"privileged admitted under it", "admin",
       [](api::Pod& p) { p.Spec.Containers[0].SecurityContext = api::SecurityContext{.Privileged = true}; },
       "privileged", ""},
      {"host path volume refused", "dev",
       [](api::Pod& p) {
         p.Spec.Volumes.resize(1);
         p.Spec.Volumes[0].Name = "root";
         // The volume type is what gets refused, since hostPath is not among the types
         // "restricted" lists.
         p.Spec.Volumes[0].VolumeSource.HostPath = api::HostPathVolumeSource{.Path = "/"};
       },
       "", "hostPath volumes are not allowed to be used"},
      {"a user outside the ranges", "dev",
       [](api::Pod& p) { p.Spec.Containers[0].SecurityContext = api::SecurityContext{.RunAsUser = 5}; }, "",
       "does not match required range"},
      {"host network refused", "dev",
       [](api::Pod& p) { p.Spec.SecurityContext = api::PodSecurityContext{.HostNetwork = true}; }, "",
       "Host network is not allowed to be used"},
      {"nobody's policy: refused, not admitted by default", "stranger", [](api::Pod&) {}, "",
       "no providers available to validate pod request"},
      {"the service account's policy", "stranger", [](api::Pod& p) { p.Spec.ServiceAccountName = "builder"; },
       "restricted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one case's change does not carry over to the next.
    api::Pod pod = PlainPod();
    c.change(pod);
    auto obj = MakeObject(pod);
    auto err = Admit(c.who, obj);
    const api::Pod& out = *obj->As<api::Pod>();
    if (c.policy.empty()) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(apierrors::IsForbidden(err)) << err.Text();
      EXPECT_NE(err.Text().find("unable to validate against any pod security policy"), std::string::npos) << err.Text();
      // Searched for and not compared whole, because the message also carries the policy's name
      // and may list further reasons.
      EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
      // Holds because Admit applies defaults to a copy and drops it when errors remain.
      EXPECT_EQ(out, pod) << "a refused pod is left as it came";
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out.ObjectMeta.Annotations.at(kValidatedPSPAnnotation), c.policy);
    // Only this policy has fixed defaults to look for; "privileged" uses RunAsAny throughout.
    if (c.policy == "restricted") {
      // The policy's defaults are written into the pod.
      const auto& sc = *out.Spec.Containers[0].SecurityContext;
      // The plain pod set no user, so it gets the low end of the range 1000 to 2000.
      EXPECT_EQ(sc.RunAsUser, 1000);
      EXPECT_EQ(sc.Capabilities->Drop, std::vector<std::string>{"NET_RAW"});
      EXPECT_EQ(out.Spec.SecurityContext->FSGroup, 3000);
    }
  }
}

// The admin holds grants, but with an empty cache there is nothing to apply them to. No reasons
// are collected, so the text is the same as for a user without any usable policy.
TEST_F(PodSecurityPolicyAdmission, NoPoliciesRefusesEveryPod) {
  auto err = Admit("admin", MakeObject(PlainPod()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(apierrors::IsForbidden(err));
  EXPECT_EQ(err.Text(), R"(pods "web" is forbidden: unable to validate against any pod security policy: )"
                        "no providers available to validate pod request");
}

// Creates a pod while only "restricted" is usable, then updates it once "privileged" is usable
// too. By name alone the update would move to "privileged", so the result shows that the old pod's
// annotation decides the order.
TEST_F(PodSecurityPolicyAdmission, UpdatesKeepTheAdmittingPolicyAndOtherWritesPass) {
  Put(Restricted());
  Put(Privileged());
  auto created = MakeObject(PlainPod());
  grants_.erase({"admin", "privileged"});
  ASSERT_FALSE(Admit("admin", created));
  // A precondition for the update below: without this annotation on the old pod there would be no
  // policy to keep.
  ASSERT_EQ(created->As<api::Pod>()->ObjectMeta.Annotations.at(kValidatedPSPAnnotation), "restricted");
  // Later the admin may use both: the update stays under the policy that
  // admitted the pod instead of moving to the first by name.
  grants_.insert({"admin", "privileged"});
  auto updated = MakeObject(*created->As<api::Pod>());
  // created goes in as the old object, which is where the plugin looks for the admitting policy.
  ASSERT_FALSE(Admit("admin", updated, Operation::kUpdate, created));
  EXPECT_EQ(updated->As<api::Pod>()->ObjectMeta.Annotations.at(kValidatedPSPAnnotation), "restricted");

  // Status writes and other resources are not the plugin's.
  api::Pod bad = PlainPod();
  bad.Spec.Containers[0].SecurityContext = api::SecurityContext{.Privileged = true};
  // A privileged pod from a user without grants would be refused on the pod itself, so passing
  // here shows that the status subresource skips the policies.
  EXPECT_FALSE(Admit("stranger", MakeObject(bad), Operation::kUpdate, MakeObject(bad), "status"));
}

// Uses a bare plugin because the fixture sets both dependencies. The authorizer is reported first,
// and the lister only once the authorizer is there.
TEST(PodSecurityPolicyPlugin, ValidateNamesWhatIsMissing) {
  Plugin p;
  EXPECT_EQ(p.Validate().Text(), "missing authorizer");
  // Validate only looks at whether an authorizer is set, so what this one answers does not matter.
  p.SetAuthorizer(server::authorization::authorizer::MakeAuthorizerFunc(
      [](const auto&, const auto&) { return server::authorization::authorizer::Decision::Allow(); }));
  EXPECT_EQ(p.Validate().Text(), "missing podSecurityPolicy lister");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy
