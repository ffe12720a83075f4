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
  virtual ~HookCaller() = default;
  virtual sadmission::Error Call(const sadmission::request::Context& ctx, const registration::ExternalAdmissionHook& hook,
                                 const ::unicorv::pkg::apis::admission::v1alpha1::AdmissionReview& review,
                                 ::unicorv::pkg::apis::admission::AdmissionReviewStatus* answer) const = 0;
};

// Calls hooks over HTTPS at the resolver's address of their service.
std::shared_ptr<const HookCaller> NewServiceCaller(std::shared_ptr<const corvadmission::ServiceResolver> resolver,
                                                   std::string client_cert, std::string client_key);

class GenericAdmissionWebhook final : public sadmission::Interface,
                                      public listers::WantsSources,
                                      public corvadmission::WantsServiceResolver,
                                      public corvadmission::WantsClientCert {
 public:
  GenericAdmissionWebhook() = default;
  ~GenericAdmissionWebhook() override;

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation) const override { return true; }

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
