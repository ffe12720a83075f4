/*
 * Exercises the webhook admission plugin, from matching a single rule up to a real HTTPS exchange.
 * The rule table calls RuleMatches directly; the plugin tests install a hook source and a hook
 * caller, call Admit with a pod request and check both the error and which hooks were asked.
 * FakeSource supplies the hooks and FakeCaller answers by hook name, so the decision table needs
 * no network. The last test puts the service caller behind the same plugin and talks to a local
 * TLS server, through both the waiting and the later form.
 */
#include "plugin/pkg/admission/webhook/admission.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "plugin/pkg/admission/webhook/rules.h"
#include "server/admission/attributes.h"
#include "server/authentication/testing/fakewebhook.h"

namespace unicorv::plugin::pkg::admission::webhook {
namespace {

namespace apierrors = machinery::api::errors;
namespace admissionapi = ::unicorv::pkg::apis::admission;
namespace configuration = server::admission::configuration;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

// The kind and the object stay those of a pod whatever resource is asked for, since rule matching
// reads only the operation, the resource and the subresource. The group goes into both the kind
// and the resource, so it is copied while the other strings are moved.
AttributesRecord Request(Operation op, std::string group, std::string resource, std::string sub = "") {
  ::unicorv::pkg::api::Pod pod;
  pod.ObjectMeta.Name = "web";
  return AttributesRecord({group, "v1", "Pod"}, "team", "web", {group, "v1", std::move(resource)}, std::move(sub), op,
                          machinery::runtime::MakeObject(pod), nullptr, nullptr);
}

// Leaving out the groups gives {""}, so such a rule covers only requests whose group is empty. The
// version is "*" throughout, which keeps it from deciding any case.
registration::RuleWithOperations Rule(std::vector<std::string> ops, std::vector<std::string> resources,
                                      std::vector<std::string> groups = {""}) {
  registration::RuleWithOperations r;
  r.Operations = std::move(ops);
  r.Rule.APIGroups = std::move(groups);
  r.Rule.APIVersions = {"*"};
  r.Rule.Resources = std::move(resources);
  return r;
}

// A failure prints the zero-based index: "case 3" is the rule "*" against pods/status, which must
// not match because a bare "*" stands for resources without a subresource.
TEST(RuleMatches, Table) {
  struct Case {
    registration::RuleWithOperations rule;
    AttributesRecord attrs;
    bool want;
  };
  std::vector<Case> cases = {
      {Rule({"CREATE"}, {"pods"}), Request(Operation::kCreate, "", "pods"), true},
      {Rule({"CREATE"}, {"pods"}), Request(Operation::kUpdate, "", "pods"), false},
      {Rule({"*"}, {"*"}), Request(Operation::kDelete, "", "services"), true},
      {Rule({"*"}, {"*"}), Request(Operation::kUpdate, "", "pods", "status"), false},
      {Rule({"*"}, {"pods"}), Request(Operation::kUpdate, "", "pods", "status"), false},
      {Rule({"*"}, {"pods/status"}), Request(Operation::kUpdate, "", "pods", "status"), true},
      {Rule({"*"}, {"*/status"}), Request(Operation::kUpdate, "", "nodes", "status"), true},
      {Rule({"*"}, {"pods/*"}), Request(Operation::kConnect, "", "pods", "exec"), true},
      {Rule({"*"}, {"pods/*"}), Request(Operation::kConnect, "", "pods"), true},
      {Rule({"*"}, {"pods/*"}), Request(Operation::kConnect, "", "nodes", "proxy"), false},
      {Rule({"*"}, {"pods"}, {"apps"}), Request(Operation::kCreate, "", "pods"), false},
      {Rule({"*"}, {"pods"}, {"*"}), Request(Operation::kCreate, "apps", "pods"), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RuleMatches(cases[i].rule, cases[i].attrs), cases[i].want) << "case " << i;
  }
}

// Copies config afresh on each call, so a test can edit config or err between two Admit calls and
// the next call to the source sees the change.
struct FakeSource : HookSource {
  configuration::Configured<registration::ExternalAdmissionHookConfiguration> ExternalAdmissionHooks() override {
    // A set error wins over config and comes with a null configuration, so the error has to be
    // looked at before the pointer is used.
    if (err) return {nullptr, err};
    return {std::make_shared<const registration::ExternalAdmissionHookConfiguration>(config), {}};
  }
  registration::ExternalAdmissionHookConfiguration config;
  Error err;
};

// Answers by hook name: "allow", "deny-why", "deny-bare"; "down-*" fails.
struct FakeCaller : HookCaller {
  // Keeps two outcomes apart: a returned Error means the hook gave no answer, while a denial is a
  // successful call with Allowed false. The failure policy concerns only the first. The name is
  // recorded before anything else, so failed calls show up in the list too.
  Error Call(const sadmission::request::Context&, const registration::ExternalAdmissionHook& hook,
             const admissionapi::v1alpha1::AdmissionReview& review, admissionapi::AdmissionReviewStatus* answer) const override {
    called.push_back(hook.Name);
    last = review;
    // Matching on the prefix lets cases use distinct names such as "down-a" and "down-b", which
    // then appear in the expected messages.
    if (hook.Name.starts_with("down")) return Error(base::Unavailable("connection refused"));
    // Any reachable hook not named exactly "allow" denies. "deny-bare" leaves Result empty, so the
    // plugin has to word the refusal itself.
    answer->Allowed = hook.Name == "allow";
    if (hook.Name == "deny-why") {
      // Result is optional and must be given a value before its fields are written.
      answer->Result.emplace();
      answer->Result->Message = "images must be signed";
      answer->Result->Reason = "Forbidden";
      answer->Result->Code = 403;
    }
    return {};
  }
  // Both are mutable because Call is const. This list keeps the names in the order asked, while
  // the review below it is overwritten by each call.
  mutable std::vector<std::string> called;
  mutable admissionapi::v1alpha1::AdmissionReview last;
};

// The hook's one rule covers CREATE in the empty group only. With no policy given, FailurePolicy
// stays unset, which is how the cases reach the default treatment of unreachable hooks.
registration::ExternalAdmissionHook Hook(std::string name, std::optional<std::string> policy = std::nullopt,
                                         std::vector<std::string> resources = {"pods"}) {
  registration::ExternalAdmissionHook h;
  h.Name = std::move(name);
  h.Rules = {Rule({"CREATE"}, std::move(resources))};
  h.FailurePolicy = std::move(policy);
  return h;
}

// Gives each case its own source, caller and plugin, so recorded calls never carry over from one
// case to the next.
TEST(GenericAdmissionWebhook, Decisions) {
  struct Case {
    const char* what;
    std::vector<registration::ExternalAdmissionHook> hooks;
    // Empty means the request is admitted.
    std::string error;
    // Compared only when an error came back; the admitted cases leave it at 0.
    int code;
    // The names in the order asked, which also shows where the plugin stopped.
    std::vector<std::string> called;
  };
  // With "allow", "deny-why" and "deny-bare", the first passes, the second denies with its own
  // message and 403, and the third is never asked. An unreachable "down-a" without a policy is
  // passed over and "allow" is still asked, while "down-b" under "Fail" ends the request with 500
  // before "allow" gets its turn.
  std::vector<Case> cases = {
      {"no hooks", {}, "", 0, {}},
      {"allowed", {Hook("allow")}, "", 0, {"allow"}},
      {"a hook for other resources is not asked", {Hook("deny-why", std::nullopt, {"services"})}, "", 0, {}},
      {"denied with the hook's status", {Hook("allow"), Hook("deny-why"), Hook("deny-bare")}, "images must be signed",
       403, {"allow", "deny-why"}},
      {"denied without explanation", {Hook("deny-bare")},
       R"(pods "web" is forbidden: admission webhook "deny-bare" denied the request without explanation)", 403,
       {"deny-bare"}},
      {"an unreachable hook is ignored by default", {Hook("down-a"), Hook("allow")}, "", 0, {"down-a", "allow"}},
      {"an unreachable hook that must not fail open", {Hook("down-b", "Fail"), Hook("allow")},
       R"(Internal error occurred: failed calling admission webhook "down-b": connection refused)", 500, {"down-b"}},
      {"a hook's name is quoted with escapes", {Hook("down-\"c\"\n", "Fail")},
       R"(Internal error occurred: failed calling admission webhook "down-\"c\"\n": connection refused)", 500,
       {"down-\"c\"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = std::make_shared<FakeSource>();
    source->config.ExternalAdmissionHooks = c.hooks;
    auto caller = std::make_shared<FakeCaller>();
    GenericAdmissionWebhook plugin;
    plugin.SetHookSource(source);
    plugin.SetHookCaller(caller);
    // Both setters must have run by now, since Validate reports a missing source as an error.
    ASSERT_FALSE(plugin.Validate());
    Error err = plugin.Admit(sadmission::request::Context(), Request(Operation::kCreate, "", "pods"));
    // Checked for admitted requests too, where the text has to be empty.
    EXPECT_EQ(err.Text(), c.error);
    if (err) {
      // Guards the dereference on the next line: an error that carries no API status would give
      // null here.
      ASSERT_NE(apierrors::AsStatusError(err), nullptr);
      EXPECT_EQ(apierrors::AsStatusError(err)->ErrStatus.Code, c.code);
    }
    EXPECT_EQ(caller->called, c.called);
    // Without a call the recorded review is still a default one, so its fields say nothing about
    // the plugin.
    if (!c.called.empty()) {
      EXPECT_EQ(caller->last.Spec.Operation, "CREATE");
      EXPECT_EQ(caller->last.Spec.Name, "web");
      EXPECT_EQ(caller->last.Spec.Resource.Resource, "pods");
    }
  }
}

// Follows the plugin through a source that is missing, disabled and not ready, changing the same
// FakeSource between calls.
TEST(GenericAdmissionWebhook, HookSourceStates) {
  auto source = std::make_shared<FakeSource>();
  GenericAdmissionWebhook plugin;
  // Neither the source nor the caller is set yet, and the source is the one reported.
  EXPECT_EQ(plugin.Validate().Text(), "missing hook source");
  plugin.SetHookSource(source);
  plugin.SetHookCaller(std::make_shared<FakeCaller>());
  // A disabled source means there are no hooks to ask, so the request is admitted.
  source->err = Error(base::Sentinel<configuration::kErrDisabled>());
  EXPECT_FALSE(plugin.Admit(sadmission::request::Context(), Request(Operation::kCreate, "", "pods")));
  // A source that is not ready yet refuses the request with an internal error rather than letting
  // it in without review.
  source->err = Error(base::Sentinel<configuration::kErrNotReady>());
  EXPECT_TRUE(apierrors::IsInternalError(plugin.Admit(sadmission::request::Context(), Request(Operation::kCreate, "", "pods"))));
}

// Offers two registration objects with one hook each, so a plugin that read just one of them would
// miss a call.
struct FakeConfigurations : configuration::ExternalAdmissionHookConfigurationLister {
  configuration::Configured<registration::ExternalAdmissionHookConfigurationList> List(
      const machinery::apis::meta::v1::ListOptions&) override {
    auto list = std::make_shared<registration::ExternalAdmissionHookConfigurationList>();
    // The items must exist before they are indexed below.
    list->Items.resize(2);
    list->Items[0].ExternalAdmissionHooks = {Hook("allow")};
    list->Items[1].ExternalAdmissionHooks = {Hook("deny-bare")};
    return {list, {}};
  }
};

// The hooks come from the lister handed over with the informer factory, so SetHookSource is not
// called. "allow" from the first object passes and "deny-bare" from the second refuses, which
// shows that hooks of both objects are asked in list order.
TEST(GenericAdmissionWebhook, HooksFromTheRegistrationObjects) {
  auto sources = std::make_shared<listers::Sources>();
  sources->admission_hooks = std::make_shared<FakeConfigurations>();
  auto caller = std::make_shared<FakeCaller>();
  GenericAdmissionWebhook plugin;
  plugin.SetInternalCorvInformerFactory(sources);
  plugin.SetHookCaller(caller);
  ASSERT_FALSE(plugin.Validate());
  Error err = plugin.Admit(sadmission::request::Context(), Request(Operation::kCreate, "", "pods"));
  EXPECT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_EQ(caller->called, (std::vector<std::string>{"allow", "deny-bare"}));
}

// Knows a single service and answers NotFound for others, so a review arrives only if the hook's
// own namespace and name were passed on.
struct FixedResolver : corvadmission::ServiceResolver {
  explicit FixedResolver(std::string a) : address(std::move(a)) {}
  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    if (ns != "hooks" || name != "policy") return base::NotFound("no such service");
    return address;
  }
  std::string address;
};

// Checks that a review is sent, answered and turned into a decision over TLS, and that the hook's
// CA bundle alone decides whether the server is accepted.
TEST(ServiceCaller, ReviewsOverHTTPSWithTheHooksCABundle) {
  namespace t = server::authentication::testing;
  // The verdict depends on the operation found in the request body, so a right answer also shows
  // that the review was written out with it: CREATE is allowed, anything else is denied with "no
  // updates".
  t::FakeWebhook service([](const base::http::ServerRequest& r) {
    const bool create = std::string(r.msg.body()).find(R"("operation":"CREATE")") != std::string::npos;
    return t::JSONAnswer(200, std::string(R"({"apiVersion":"admission.cvz.internal/v1alpha1","kind":"AdmissionReview",)") +
                                  (create ? R"("status":{"allowed":true}})"
                                          : R"("status":{"allowed":false,"status":{"message":"no updates","code":403}}})"));
  });
  ASSERT_TRUE(service.ok());
  // The bundle holds the certificate text itself, not a path, so the file is read whole.
  std::ifstream ca_file(service.CAFile());
  std::stringstream ca;
  ca << ca_file.rdbuf();

  auto caller = NewServiceCaller(std::make_shared<FixedResolver>(service.Base()), "", "");
  registration::ExternalAdmissionHook hook = Hook("policy");
  hook.ClientConfig.Service = {"hooks", "policy"};
  hook.ClientConfig.CABundle.data = ca.str();
  hook.ClientConfig.CABundle.is_null = false;

  auto source = std::make_shared<FakeSource>();
  source->config.ExternalAdmissionHooks = {hook};
  // Hook() builds a rule for CREATE only; "*" lets the update reach the service as well. "Fail" on
  // the next line is needed for the last step, since by default a failed call would be ignored and
  // the request admitted.
  source->config.ExternalAdmissionHooks[0].Rules = {Rule({"*"}, {"pods"})};
  source->config.ExternalAdmissionHooks[0].FailurePolicy = "Fail";
  GenericAdmissionWebhook plugin;
  plugin.SetHookSource(source);
  plugin.SetHookCaller(caller);
  // The same reviews through the waiting form and the later one (each call
  // on the event loops, the rest on the executor given).
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "later" : "waiting");
    // Sends the same request through either form and returns a plain Error, so the checks below
    // are shared. RunWaiting turns the callback of the later form into a return value.
    auto admit = [&](Operation op) {
      if (!later) return plugin.Admit(sadmission::request::Context(), Request(op, "", "pods"));
      auto a = std::make_shared<AttributesRecord>(Request(op, "", "pods"));
      return base::RunWaiting<Error>(
          [&](auto here, auto done) { plugin.AdmitLater(sadmission::request::Context(), a, here, done); });
    };
    // The previous pass ended with the bundle cleared, so it is put back before the service has to
    // be accepted again.
    source->config.ExternalAdmissionHooks[0].ClientConfig.CABundle = hook.ClientConfig.CABundle;
    // The counter runs on across both passes, so the checks compare against its value at the start
    // of this one.
    const int before = service.calls.load();
    Error err = admit(Operation::kCreate);
    EXPECT_FALSE(err) << err.Text();
    err = admit(Operation::kUpdate);
    EXPECT_EQ(err.Text(), "no updates");
    EXPECT_EQ(service.calls.load(), before + 2);

    // Without the hook's CA the service is not trusted: under "Fail" that is
    // an error.
    source->config.ExternalAdmissionHooks[0].ClientConfig.CABundle = {};
    err = admit(Operation::kCreate);
    EXPECT_TRUE(apierrors::IsInternalError(err)) << err.Text();
    // The two forms word the failed TLS handshake differently, so the expected text follows the
    // form in use.
    EXPECT_NE(err.Text().find(later ? "certificate verify failed" : "handshake failed (unable to get local issuer certificate)"),
              std::string::npos)
        << err.Text();
    // Still the two calls from before: the handshake failed, so the handler never saw a third
    // review.
    EXPECT_EQ(service.calls.load(), before + 2) << "a review reached the untrusted service";
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::webhook
