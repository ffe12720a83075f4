// The two configuration managers: the external admission hooks and the
// initializers, each read with a lister (the versioned clientset's
// admission-registration clients) and merged into one object.
#pragma once

#include <memory>

#include "machinery/apis/meta/v1/types.h"
#include "pkg/apis/admissionregistration/types.h"
#include "server/admission/configuration/poller.h"

namespace unicorv::server::admission::configuration {

namespace admissionregistration = pkg::apis::admissionregistration;

class ExternalAdmissionHookConfigurationLister {
 public:
  virtual ~ExternalAdmissionHookConfigurationLister() = default;
  virtual Configured<admissionregistration::ExternalAdmissionHookConfigurationList> List(
      const machinery::apis::meta::v1::ListOptions& opts) = 0;
};

class InitializerConfigurationLister {
 public:
  virtual ~InitializerConfigurationLister() = default;
  virtual Configured<admissionregistration::InitializerConfigurationList> List(
      const machinery::apis::meta::v1::ListOptions& opts) = 0;
};

// Every listed object's hooks in list order, duplicates kept, no metadata.
admissionregistration::ExternalAdmissionHookConfiguration MergeExternalAdmissionHookConfigurations(
    const admissionregistration::ExternalAdmissionHookConfigurationList& list);
// Whether `a`'s name sorts before `b`'s, byte for byte.
bool InitializerConfigurationByName(const admissionregistration::InitializerConfiguration& a,
                                    const admissionregistration::InitializerConfiguration& b);
// The objects sorted by name (stable), then their initializers in order.
admissionregistration::InitializerConfiguration MergeInitializerConfigurations(
    const admissionregistration::InitializerConfigurationList& list);

class ExternalAdmissionHookConfigurationManager {
 public:
  explicit ExternalAdmissionHookConfigurationManager(std::shared_ptr<ExternalAdmissionHookConfigurationLister> lister,
                                                     PollerOptions opts = {});
  void Run(std::stop_token stop) { poller_.Run(std::move(stop)); }
  Configured<admissionregistration::ExternalAdmissionHookConfiguration> ExternalAdmissionHooks();
  Poller& poller() { return poller_; }

 private:
  Poller poller_;
};

class InitializerConfigurationManager {
 public:
  explicit InitializerConfigurationManager(std::shared_ptr<InitializerConfigurationLister> lister,
                                           PollerOptions opts = {});
  void Run(std::stop_token stop) { poller_.Run(std::move(stop)); }
  Configured<admissionregistration::InitializerConfiguration> Initializers();
  Poller& poller() { return poller_; }

 private:
  Poller poller_;
};

}  // namespace unicorv::server::admission::configuration
