// Pod security policies over the real store: cluster scope, validation on
// create and update, the stored generation kept, and deletes that answer
// with the policy.
#include "pkg/registry/extensions/podsecuritypolicy/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/extensions/validation/podsecuritypolicy.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::podsecuritypolicy::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// A policy that passes validation, used as the starting point for the cases below. The four rules
// take the value that needs no ranges or options, so a case can break one field and leave the rest
// valid. The two volumes matter too: a third one added by a case is reported at index 2.
ext::PodSecurityPolicy Valid(const std::string& name) {
  ext::PodSecurityPolicy p;
  p.ObjectMeta.Name = name;
  p.Spec.RunAsUser.Rule = "RunAsAny";
  p.Spec.SELinux.Rule = "RunAsAny";
  p.Spec.FSGroup.Rule = "RunAsAny";
  p.Spec.SupplementalGroups.Rule = "RunAsAny";
  p.Spec.Volumes = {"secret", "emptyDir"};
  return p;
}

// Gives each test its own backing store and a policy storage over it. A fatal failure in SetUp
// keeps the test body from running, so the bodies can use s_ without a check.
class PodSecurityPolicyStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(grouptest::Options(hoard_, {{"extensions", "v1beta1"}}));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  rest::ObjectResult Create(const ext::PodSecurityPolicy& p) { return s_->Create(ctx_, runtime::MakeObject(p), false); }
  rest::UpdateResult Put(const ext::PodSecurityPolicy& p) {
    // The path name is read from the object, so changing the name in the object also changes which
    // policy the update looks for.
    return s_->Update(ctx_, p.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(p), &pkg::api::Scheme()));
  }

  // Declared before s_ so that it is destroyed after it: the storage must not outlive the store
  // beneath it.
  registrytest::Hoard hoard_;
  std::shared_ptr<groupkind::REST> s_;
  // The namespace is empty because the policies are cluster-scoped.
  registrytest::Context ctx_ = registrytest::NamespaceContext("");
};

TEST_F(PodSecurityPolicyStorage, ClusterScopedAndGenerationKept) {
  EXPECT_EQ(s_->ShortNames(), std::vector<std::string>{"psp"});
  ext::PodSecurityPolicy in = Valid("restricted");
  // Any value other than 0 or 1 would do; it shows that create neither clears the number nor sets
  // it to 1.
  in.ObjectMeta.Generation = 7;
  auto [out, err] = Create(in);
  ASSERT_FALSE(err) << err.Text();
  ext::PodSecurityPolicy stored = *out->As<ext::PodSecurityPolicy>();
  EXPECT_EQ(stored.ObjectMeta.Namespace, "");
  EXPECT_EQ(stored.ObjectMeta.Generation, 7);  // no generation rule: the posted one is stored

  ext::PodSecurityPolicy changed = stored;
  changed.Spec.Privileged = true;
  // The spec changes and the client also sends a generation of its own. The stored 7 must win over
  // both: not 8 for the changed spec, and not the 1 sent here.
  changed.ObjectMeta.Generation = 1;
  auto res = Put(changed);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.object->As<ext::PodSecurityPolicy>()->Spec.Privileged);
  EXPECT_EQ(res.object->As<ext::PodSecurityPolicy>()->ObjectMeta.Generation, 7);

  // Create on update is refused.
  EXPECT_EQ(registrytest::Code(Put(Valid("absent")).err), 404);

  auto del = s_->Delete(ctx_, "restricted", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  // Fatal, because the next line reads through this pointer. A delete answered with another kind
  // of object, such as a plain status, would give null here.
  ASSERT_NE(del.object->As<ext::PodSecurityPolicy>(), nullptr) << "a delete answers with the policy";
  EXPECT_EQ(del.object->As<ext::PodSecurityPolicy>()->ObjectMeta.Name, "restricted");
}

// Runs each broken policy through create and then through update, and expects a 422 that names the
// faulty field both times. After that, one policy with permitted wildcards must pass, so the
// checks are shown not to be too strict.
TEST_F(PodSecurityPolicyStorage, InvalidPoliciesRefused) {
  struct Case {
    const char* name;
    std::function<void(ext::PodSecurityPolicy&)> change;
    const char* text;
  };
  // Each case changes a valid policy in one respect and gives a piece of text the error must
  // contain, mostly the path of the field. For example, host ports from 1 to 70000 pass the upper
  // port limit of 65535, so the fault is placed at the max of entry 0.
  const std::vector<Case> cases = {
      {"unknown user rule", [](auto& p) { p.Spec.RunAsUser.Rule = "Whatever"; }, "spec.runAsUser.rule"},
      {"must-run-as without ranges", [](auto& p) { p.Spec.FSGroup.Rule = "MustRunAs"; }, "spec.fsGroup.ranges"},
      {"inverted range",
       [](auto& p) {
         p.Spec.SupplementalGroups.Rule = "MustRunAs";
         // The minimum of 10 lies above the maximum of 5. The rule is set to MustRunAs as well, so
         // that ranges belong in the policy and their order is the fault.
         p.Spec.SupplementalGroups.Ranges = {{10, 5}};
       },
       "min cannot be greater than max"},
      {"selinux must-run-as without options", [](auto& p) { p.Spec.SELinux.Rule = "MustRunAs"; }, "spec.seLinux.seLinuxOptions"},
      {"unknown volume kind", [](auto& p) { p.Spec.Volumes.push_back("floppy"); }, "spec.volumes[2]"},
      {"host port out of range", [](auto& p) { p.Spec.HostPorts = {{1, 70000}}; }, "spec.hostPorts[0].max"},
      {"capability dropped and allowed",
       [](auto& p) {
         p.Spec.RequiredDropCapabilities = {"NET_ADMIN"};
         p.Spec.AllowedCapabilities = {"NET_ADMIN"};
       },
       "spec.allowedCapabilities"},
      {"bad seccomp default",
       [](auto& p) { p.ObjectMeta.Annotations[std::string(ext::validation::kSeccompDefaultProfileAnnotationKey)] = "nonsense"; },
       "seccomp.security.alpha.corvane.internal/defaultProfileName"},
      {"bad apparmor profile",
       [](auto& p) { p.ObjectMeta.Annotations[std::string(ext::validation::kAppArmorAllowedProfilesAnnotationKey)] = "runtime/default,/abs"; },
       "apparmor.security.beta.corvane.internal/allowedProfileNames"},
      {"bad sysctl pattern",
       [](auto& p) { p.ObjectMeta.Annotations[std::string(ext::validation::kSysctlsPolicyAnnotationKey)] = "kernel.shm*,Not_A_Sysctl"; },
       "security.alpha.corvane.internal/sysctls"},
      {"bad name", [](auto& p) { p.ObjectMeta.Name = "Not_Valid"; }, "metadata.name"},
  };
  // One stored policy serves all the update cases. Since each bad update is refused, this copy
  // stays current and need not be read again.
  auto [base, berr] = Create(Valid("base"));
  ASSERT_FALSE(berr) << berr.Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name can be used again in each round because the create before it was refused and stored
    // nothing.
    ext::PodSecurityPolicy p = Valid("fresh");
    c.change(p);
    auto [created, cerr] = Create(p);
    EXPECT_EQ(registrytest::Code(cerr), 422);
    EXPECT_NE(cerr.Text().find(c.text), std::string::npos) << cerr.Text();

    // Put would look for a policy called Not_Valid, which is not stored, so the update would not
    // test the name check.
    if (std::string(c.name) == "bad name") continue;  // a rename is another fault
    ext::PodSecurityPolicy upd = *base->As<ext::PodSecurityPolicy>();
    c.change(upd);
    auto updated = Put(upd);
    EXPECT_EQ(registrytest::Code(updated.err), 422);
    EXPECT_NE(updated.err.Text().find(c.text), std::string::npos) << updated.err.Text();
  }
  // The wildcard patterns and profiles that are allowed.
  ext::PodSecurityPolicy ok = Valid("patterns");
  // The first sysctl pattern also appears in the bad sysctl case above, so its being accepted here
  // shows that the other entry, Not_A_Sysctl, is what that case is refused for.
  ok.ObjectMeta.Annotations = {{std::string(ext::validation::kSysctlsPolicyAnnotationKey), "kernel.shm*,net.ipv4.ip_forward"},
                               {std::string(ext::validation::kSeccompAllowedProfilesAnnotationKey), "*"},
                               {std::string(ext::validation::kAppArmorDefaultProfileAnnotationKey), "runtime/default"}};
  ok.Spec.Volumes = {"*"};
  auto [created, err] = Create(ok);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::podsecuritypolicy::storage
