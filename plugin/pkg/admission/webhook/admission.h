// GenericAdmissionWebhook: every request that an external admission hook's
// rules cover is sent, as an admission review, to the hook's service; a
// hook that does not allow it rejects the request with the status it gave.
// A hook that cannot be called is passed over under the failure policy
// "Ignore" (the default) and rejects the request under "Fail".
//
// The hooks come from the admission-registration configurations (read by
// the configuration manager, which this plugin runs); services are reached
// through the cluster initializer's service resolver, with the hook's CA
// bundle and the server's client certificate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>

#include "pkg/apis/admission/types.h"
#include "pkg/apis/admission/v1alpha1/types.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/configuration/managers.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::webhook {

namespace sadmission = server::admission;
namespace corvadmission = ::unicorv::pkg::corvapiserver::admission;
namespace registration = ::unicorv::pkg::apis::admissionregistration;

inline constexpr char kPluginName[] = "GenericAdmissionWebhook";

void Register(sadmission::Plugins& plugins);

// Where the hooks come from.
class HookSource {
 public:
  virtual ~HookSource() = default;
  virtual server::admission::configuration::Configured<registration::ExternalAdmissionHookConfiguration>
  ExternalAdmissionHooks() = 0;
};

// One review sent to one hook; a null error with the hook's answer, or the
// reason the hook could not be called.
class HookCaller {
 public:
  using Answered = std::function<void(sadmission::Error, ::unicorv::pkg::apis::admission::AdmissionReviewStatus)>;
  virtual ~HookCaller() = default;
  virtual sadmission::Error Call(const sadmission::request::Context& ctx, const registration::ExternalAdmissionHook& hook,
                                 const ::unicorv::pkg::apis::admission::v1alpha1::AdmissionReview& review,
                                 ::unicorv::pkg::apis::admission::AdmissionReviewStatus* answer) const = 0;
  // The same call with no thread waiting for the hook: `done` gets Call's
  // error and answer once, from any thread. By default Call, on this thread.
  virtual void CallLater(const sadmission::request::Context& ctx, const registration::ExternalAdmissionHook& hook,
                         const ::unicorv::pkg::apis::admission::v1alpha1::AdmissionReview& review,
                         Answered done) const {
    ::unicorv::pkg::apis::admission::AdmissionReviewStatus answer;
    sadmission::Error err = Call(ctx, hook, review, &answer);
    done(std::move(err), std::move(answer));
  }
};

// How long a hook's answer is waited for at most (the request's own
// deadline may end the call sooner); then the hook's failure policy says
// whether the request goes on.
inline constexpr std::chrono::seconds kHookTimeout{30};

// Calls hooks over HTTPS at the resolver's address of their service.
std::shared_ptr<const HookCaller> NewServiceCaller(std::shared_ptr<const corvadmission::ServiceResolver> resolver,
                                                   std::string client_cert, std::string client_key);

class GenericAdmissionWebhook final : public sadmission::Interface,
                                      public sadmission::LaterAdmitter,
                                      public listers::WantsSources,
                                      public corvadmission::WantsServiceResolver,
                                      public corvadmission::WantsClientCert {
 public:
  GenericAdmissionWebhook() = default;
  ~GenericAdmissionWebhook() override;

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation) const override { return true; }
  // The hooks are called one after another as Admit calls them, each on
  // the event loops; what follows each answer runs on `then`.
  void AdmitLater(const sadmission::request::Context& ctx, std::shared_ptr<const sadmission::Attributes> a,
                  std::shared_ptr<base::Executor> then, std::function<void(sadmission::Error)> done) override;

  // Starts the configuration manager over the sources' hook configuration
  // lister, polling until the plugin goes.
  void SetSources(std::shared_ptr<listers::Sources> sources) override;
  void SetServiceResolver(std::shared_ptr<const corvadmission::ServiceResolver> resolver) override;
  void SetClientCert(const std::string& cert, const std::string& key) override;
  // "missing hook source", else "missing service resolver".
  sadmission::Error Validate() const override;

  void SetHookSource(std::shared_ptr<HookSource> source) { source_ = std::move(source); }
  void SetHookCaller(std::shared_ptr<const HookCaller> caller) { caller_ = std::move(caller); }

 private:
  std::shared_ptr<HookSource> source_;
  std::shared_ptr<const HookCaller> caller_;
  std::shared_ptr<const corvadmission::ServiceResolver> resolver_;
  std::string cert_, key_;
  // Ends the configuration manager's polling when the plugin goes.
  std::stop_source stop_;
};

}  // namespace unicorv::plugin::pkg::admission::webhook
