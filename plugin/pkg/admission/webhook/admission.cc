/*
 * Sends admission reviews to the external hooks whose rules cover a request and turns their
 * answers into one verdict. A hook source supplies the configurations, CoveringHooks picks the
 * hooks, a HookCaller delivers the review, and Verdict applies the failure policy or the denial.
 * Admit does this on the calling thread, while AdmitLater chains the same steps through callbacks;
 * sharing CoveringHooks and Verdict keeps the two paths in agreement. A source and a caller must
 * both be set before either path is used.
 */
#include "plugin/pkg/admission/webhook/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/http/loop_call.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "client/rest/result.h"
#include "machinery/api/errors/errors.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/apis/admission/v1alpha1/review.h"
#include "plugin/pkg/admission/webhook/rules.h"
#include "server/util/webhook/webhook.h"

namespace unicorv::plugin::pkg::admission::webhook {

namespace apierrors = machinery::api::errors;
namespace runtime = machinery::runtime;
namespace admissionapi = ::unicorv::pkg::apis::admission;
namespace configuration = server::admission::configuration;
namespace metav1 = machinery::apis::meta::v1;
using sadmission::Error;

namespace {

// The plugin's own scheme: the admission review and its v1alpha1 form.
const server::util::webhook::ModuleScheme& ModuleCodecs() {
  // Built once on first use and never destroyed, so the reference stays valid even for calls still
  // running while the process exits.
  static const auto& c = *new server::util::webhook::ModuleScheme(
      server::util::webhook::NewModuleScheme(&admissionapi::AddToScheme, &admissionapi::v1alpha1::AddToScheme,
                                             admissionapi::v1alpha1::SchemeGroupVersion()));
  return c;
}

// The codec the hooks' reviews and answers travel in.
const machinery::runtime::Codec& ReviewCodec() {
  // The static holds the shared_ptr itself, which keeps the codec alive behind the plain reference
  // returned here.
  static const auto& c = *new std::shared_ptr<machinery::runtime::Codec>(
      ModuleCodecs().codecs->LegacyCodec({ModuleCodecs().version}));
  return *c;
}

// The hook's answer to a review.
Error ReadReviewAnswer(const base::http::Response& r, admissionapi::AdmissionReviewStatus* out) {
  const unsigned code = r.result_int();
  // An answer outside 200 to 299 counts as a failed call, not as a denial, so Verdict applies the
  // hook's failure policy: a 500 is passed over under Ignore and rejects the request under Fail.
  if (code < 200 || code > 299) {
    return Error(base::Internal(fmt::format("the hook answered {} {}", code, std::string(r.reason()))));
  }
  auto obj = runtime::MakeObject(admissionapi::AdmissionReview{});
  if (base::Status st = runtime::DecodeInto(ReviewCodec(), r.body(), obj); !st.ok()) return Error(st);
  const auto* got = obj->As<admissionapi::AdmissionReview>();
  if (got == nullptr) return Error(base::Internal("the hook did not answer an AdmissionReview"));
  *out = got->Status;
  return {};
}

// Reaches a hook through its service, either blocking (Call) or on the event loops (CallLater).
// Both use the same address rule, CA bundle, client certificate and timeout, so a change to one of
// these belongs in both methods.
class ServiceCaller final : public HookCaller {
 public:
  ServiceCaller(std::shared_ptr<const corvadmission::ServiceResolver> resolver, std::string cert, std::string key)
      : resolver_(std::move(resolver)), cert_(std::move(cert)), key_(std::move(key)) {}

  Error Call(const sadmission::request::Context& ctx, const registration::ExternalAdmissionHook& hook,
             const admissionapi::v1alpha1::AdmissionReview& review,
             admissionapi::AdmissionReviewStatus* answer) const override {
    const auto& svc = hook.ClientConfig.Service;
    // The service is resolved on each call, so nothing here holds on to an earlier address.
    auto host = resolver_->ResolveEndpoint(svc.Namespace, svc.Name);
    if (!host.ok()) return Error(host.status());
    client::rest::Config cfg;
    cfg.Host = host->starts_with("https://") ? *host : "https://" + *host;
    // The CA bundle belongs to the hook and the certificate and key to this server, so the client
    // is built for each call and not shared between hooks.
    cfg.CAData = hook.ClientConfig.CABundle.data;
    cfg.CertData = cert_;
    cfg.KeyData = key_;
    cfg.Timeout = kHookTimeout;
    const server::util::webhook::ModuleScheme& m = ModuleCodecs();
    auto rest = server::util::webhook::JSONClientFor(std::move(cfg), *m.codecs, {m.version});
    if (!rest.ok()) return Error(rest.status());
    admissionapi::AdmissionReview got;
    // On failure this returns before *answer is written, so the caller's status keeps its initial
    // value.
    if (Error err = server::util::webhook::ReadAnswer(
            server::util::webhook::Post(**rest, ctx.Done(), runtime::MakeObject(review)), &got,
            "the hook did not answer an AdmissionReview")) {
      return err;
    }
    *answer = std::move(got.Status);
    return {};
  }

  void CallLater(const sadmission::request::Context& ctx, const registration::ExternalAdmissionHook& hook,
                 const admissionapi::v1alpha1::AdmissionReview& review, Answered done) const override {
    const auto& svc = hook.ClientConfig.Service;
    auto host = resolver_->ResolveEndpoint(svc.Namespace, svc.Name);
    // Failures before the request is sent, here and at the encoding below, call done at once on
    // the calling thread; later outcomes arrive through the callback.
    if (!host.ok()) return done(Error(host.status()), {});
    auto body = runtime::Encode(ReviewCodec(), *runtime::MakeObject(review));
    if (!body.ok()) return done(Error(body.status()), {});
    base::http::Request req{base::http::bh::verb::post, "/", 11};
    req.set(base::http::bh::field::content_type, "application/json");
    req.set(base::http::bh::field::accept, "application/json");
    req.body() = std::move(*body);
    base::http::LoopCallOptions opts;
    opts.tls.trusted_ca_pem = hook.ClientConfig.CABundle.data;
    opts.tls.cert_pem = cert_;
    opts.tls.key_pem = key_;
    opts.timeout = kHookTimeout;
    base::http::CallOnLoop(host->starts_with("https://") ? *host : "https://" + *host, std::move(req),
                           std::move(opts), ctx.Done(),
                           [done = std::move(done)](base::Result<base::http::Response> r) {
                             admissionapi::AdmissionReviewStatus answer;
                             // A failed exchange passes on an empty answer, which does no harm
                             // because Verdict looks at the error first.
                             if (!r.ok()) return done(Error(r.status()), std::move(answer));
                             Error err = ReadReviewAnswer(*r, &answer);
                             done(std::move(err), std::move(answer));
                           });
  }

 private:
  std::shared_ptr<const corvadmission::ServiceResolver> resolver_;
  std::string cert_, key_;
};

// Adapts the configuration manager to HookSource. Run is not part of that interface, so SetSources
// calls it while it still holds the concrete type.
class ManagerSource final : public HookSource {
 public:
  explicit ManagerSource(std::shared_ptr<configuration::ExternalAdmissionHookConfigurationLister> lister)
      : manager_(std::move(lister)) {}
  configuration::Configured<registration::ExternalAdmissionHookConfiguration> ExternalAdmissionHooks() override {
    return manager_.ExternalAdmissionHooks();
  }
  void Run(std::stop_token stop) { manager_.Run(std::move(stop)); }

 private:
  configuration::ExternalAdmissionHookConfigurationManager manager_;
};

// The accessors the review builder reads, over the admission attributes.
struct ReviewAttributes {
  // Borrowed, not owned: the adapter is built as a temporary just for the NewAdmissionReview call,
  // while the attributes are alive.
  const sadmission::Attributes& a;
  const sadmission::schema::GroupVersionKind& GetKind() const { return a.GetKind(); }
  const sadmission::schema::GroupVersionResource& GetResource() const { return a.GetResource(); }
  // A request without a user is reviewed as one with empty names.
  const server::authentication::user::Info* GetUserInfo() const {
    // Static, so the pointer returned for a request without a user stays valid after this call.
    static const server::authentication::user::DefaultInfo kNobody;
    return a.GetUserInfo() ? a.GetUserInfo().get() : &kNobody;
  }
  const std::string& GetName() const { return a.GetName(); }
  const std::string& GetNamespace() const { return a.GetNamespace(); }
  const std::string& GetSubresource() const { return a.GetSubresource(); }
  std::string GetOperation() const { return std::string(sadmission::OperationName(a.GetOperation())); }
  const runtime::ObjectPtr& GetObject() const { return a.GetObject(); }
  const runtime::ObjectPtr& GetOldObject() const { return a.GetOldObject(); }
};

}  // namespace

std::shared_ptr<const HookCaller> NewServiceCaller(std::shared_ptr<const corvadmission::ServiceResolver> resolver,
                                                   std::string client_cert, std::string client_key) {
  return std::make_shared<const ServiceCaller>(std::move(resolver), std::move(client_cert), std::move(client_key));
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<GenericAdmissionWebhook>());
  });
}

GenericAdmissionWebhook::~GenericAdmissionWebhook() { stop_.request_stop(); }

void GenericAdmissionWebhook::SetSources(std::shared_ptr<listers::Sources> sources) {
  // Without a hook configuration lister source_ is left as it was; if nothing else has set it,
  // Validate then reports the missing source.
  if (!sources->admission_hooks) return;
  auto source = std::make_shared<ManagerSource>(sources->admission_hooks);
  source->Run(stop_.get_token());
  source_ = std::move(source);
}

void GenericAdmissionWebhook::SetServiceResolver(std::shared_ptr<const corvadmission::ServiceResolver> resolver) {
  resolver_ = std::move(resolver);
  // The caller holds its own copies of the certificate and key, so it is rebuilt whenever the
  // resolver or the certificate changes. This also replaces a caller given through SetHookCaller.
  caller_ = NewServiceCaller(resolver_, cert_, key_);
}

void GenericAdmissionWebhook::SetClientCert(const std::string& cert, const std::string& key) {
  cert_ = cert;
  key_ = key;
  // The two setters may come in either order: before the resolver is known the certificate is just
  // stored, and SetServiceResolver picks it up.
  if (resolver_) caller_ = NewServiceCaller(resolver_, cert_, key_);
}

// Both admission paths dereference source_ and use caller_ without testing them, so this check has
// to pass before requests are served.
Error GenericAdmissionWebhook::Validate() const {
  if (!source_) return Error(base::FailedPrecondition("missing hook source"));
  if (!caller_) return Error(base::FailedPrecondition("missing service resolver"));
  return {};
}

namespace {

// The hooks whose rules cover the request; an error ends the request.
Error CoveringHooks(HookSource& source, const sadmission::Attributes& a,
                    std::vector<registration::ExternalAdmissionHook>* out) {
  auto hooks = source.ExternalAdmissionHooks();
  if (hooks.err) {
    // Without the registration API there are no hooks.
    if (hooks.err.status() && base::Is(*hooks.err.status(), configuration::kErrDisabled)) return {};
    // Any other failure to read the configurations rejects the request. No failure policy can
    // soften this, because the policies are part of the hooks that could not be read.
    return apierrors::ToError(apierrors::NewInternalError(hooks.err));
  }
  if (!hooks.config) return {};
  for (const auto& hook : hooks.config->ExternalAdmissionHooks) {
    // One matching rule is enough, and a hook with several matching rules is still added once, so
    // it is asked once per request. Hooks keep their configured order.
    if (std::any_of(hook.Rules.begin(), hook.Rules.end(),
                    [&](const registration::RuleWithOperations& r) { return RuleMatches(r, a); })) {
      out->push_back(hook);
    }
  }
  return {};
}

// What one hook's call means for the request: null to go on, else the
// error that ends it.
Error Verdict(const registration::ExternalAdmissionHook& hook, const sadmission::Attributes& a, const Error& err,
              const admissionapi::AdmissionReviewStatus& answer) {
  // The error is judged before the answer, since an answer that comes with an error carries no
  // decision.
  if (err) {
    // A hook with no failure policy is treated as Ignore, so its failure is logged and the request
    // goes on.
    if (hook.FailurePolicy.value_or(registration::kIgnore) == registration::kFail) {
      return apierrors::ToError(apierrors::NewInternalError(
          Error(base::Unavailable(
              fmt::format("failed calling admission webhook {}: {}", base::strings::Quote(hook.Name), err.Text())))));
    }
    base::LogWarning("Failed calling webhook {}: {}", hook.Name, err.Text());
    return {};
  }
  if (answer.Allowed) return {};
  if (!answer.Result) {
    return apierrors::ToError(apierrors::NewForbidden(
        {a.GetResource().Group, a.GetResource().Resource}, a.GetName(),
        Error(base::PermissionDenied(
            fmt::format("admission webhook {} denied the request without explanation",
                        base::strings::Quote(hook.Name))))));
  }
  // The hook's own status is kept for the client, apart from two corrections. Status_ becomes
  // "Failure" whatever the hook wrote, and a code of 0 becomes 403, while a code such as 422 is
  // left alone.
  metav1::Status st = *answer.Result;
  st.Status_ = "Failure";
  if (st.Code == 0) st.Code = 403;
  return apierrors::ToError(std::make_shared<const apierrors::StatusError>(std::move(st)));
}

// A request's hooks asked one after another, none of them waited for on a
// thread.
struct LaterHooks {
  sadmission::request::Context ctx;
  // Shared ownership keeps the attributes alive until the last answer, since Verdict reads them
  // long after AdmitLater has returned.
  std::shared_ptr<const sadmission::Attributes> a;
  std::vector<registration::ExternalAdmissionHook> hooks;
  admissionapi::v1alpha1::AdmissionReview review;
  // Index of the hook being asked. It moves on only after Verdict has let that hook's answer pass,
  // so the callback can still use it to find the hook.
  size_t next = 0;
  std::shared_ptr<const HookCaller> caller;
  std::shared_ptr<base::Executor> then;
  std::function<void(Error)> done;
};

// Asks hook number next, then calls itself from the executor once the answer is judged. With two
// hooks next goes 0, 1, 2, and at 2 it equals the size and done gets a null error. A rejection
// calls done and does not continue, so a chain ends with a single call to done.
void AskNext(std::shared_ptr<LaterHooks> p) {
  if (p->next == p->hooks.size()) return p->done({});
  p->caller->CallLater(p->ctx, p->hooks[p->next], p->review,
                       [p](Error err, admissionapi::AdmissionReviewStatus answer) mutable {
                         // Taken out first because p is moved into the posted task; the local copy
                         // keeps the executor at hand for Post.
                         auto then = p->then;
                         // The answer may arrive on any thread, so the verdict, the step to the
                         // next hook and done are moved to the caller's executor.
                         then->Post([p = std::move(p), err = std::move(err), answer = std::move(answer)] {
                           if (Error e = Verdict(p->hooks[p->next], *p->a, err, answer)) return p->done(std::move(e));
                           ++p->next;
                           AskNext(p);
                         });
                       });
}

}  // namespace

// Asks the covering hooks in order and blocks on each. The first rejection ends the loop, so hooks
// after it are not called.
Error GenericAdmissionWebhook::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  std::vector<registration::ExternalAdmissionHook> hooks;
  if (Error err = CoveringHooks(*source_, a, &hooks)) return err;
  if (hooks.empty()) return {};
  // Built once, after the empty check, so requests that no hook covers skip the work and the hooks
  // all receive the same review.
  const auto review = admissionapi::v1alpha1::NewAdmissionReview(ReviewAttributes{a});
  for (const auto& hook : hooks) {
    admissionapi::AdmissionReviewStatus answer;
    Error err = caller_->Call(ctx, hook, review, &answer);
    if (Error e = Verdict(hook, a, err, answer)) return e;
  }
  return {};
}

void GenericAdmissionWebhook::AdmitLater(const sadmission::request::Context& ctx,
                                         std::shared_ptr<const sadmission::Attributes> a,
                                         std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  auto p = std::make_shared<LaterHooks>();
  // With an error or no covering hooks, done runs right here on the calling thread and not on the
  // executor, so callers must be ready for it before this method returns.
  if (Error err = CoveringHooks(*source_, *a, &p->hooks)) return done(std::move(err));
  if (p->hooks.empty()) return done({});
  // The review is built from *a before a is moved into the shared state below; the other way round
  // would dereference a null pointer.
  p->review = admissionapi::v1alpha1::NewAdmissionReview(ReviewAttributes{*a});
  p->ctx = ctx;
  p->a = std::move(a);
  // The chain keeps the caller it started with, so a setter that replaces caller_ later does not
  // affect a request under way.
  p->caller = caller_;
  p->then = std::move(then);
  p->done = std::move(done);
  AskNext(std::move(p));
}

}  // namespace unicorv::plugin::pkg::admission::webhook
