// The clientset: one group client per group version the client library
// carries, and a discovery client, all from one REST configuration and,
// when it has a QPS above 0 or a limiter of its own, throttled by one rate
// limiter they share.
//
//   auto cs = corvane::Clientset::NewForConfig(config);
//   auto [pods, err] = (*cs)->CoreV1()->Pods("").List({});
//
// Thread safety: read-only after NewForConfig; share it freely.
#pragma once

#include <memory>

#include "client/corvane/typed/admissionregistration/v1alpha1/admissionregistration_client.h"
#include "client/corvane/typed/apps/v1beta1/apps_client.h"
#include "client/corvane/typed/authentication/v1/authentication_client.h"
#include "client/corvane/typed/authentication/v1beta1/authentication_client.h"
#include "client/corvane/typed/authorization/v1/authorization_client.h"
#include "client/corvane/typed/authorization/v1beta1/authorization_client.h"
#include "client/corvane/typed/autoscaling/v1/autoscaling_client.h"
#include "client/corvane/typed/autoscaling/v2alpha1/autoscaling_client.h"
#include "client/corvane/typed/batch/v1/batch_client.h"
#include "client/corvane/typed/batch/v2alpha1/batch_client.h"
#include "client/corvane/typed/certificates/v1beta1/certificates_client.h"
#include "client/corvane/typed/core/v1/core_client.h"
#include "client/corvane/typed/extensions/v1beta1/extensions_client.h"
#include "client/corvane/typed/networking/v1/networking_client.h"
#include "client/corvane/typed/policy/v1beta1/policy_client.h"
#include "client/corvane/typed/rbac/v1alpha1/rbac_client.h"
#include "client/corvane/typed/rbac/v1beta1/rbac_client.h"
#include "client/corvane/typed/settings/v1alpha1/settings_client.h"
#include "client/corvane/typed/storage/v1/storage_client.h"
#include "client/corvane/typed/storage/v1beta1/storage_client.h"
#include "client/discovery/discovery_client.h"

namespace unicorv::client::corvane {

// (versioned accessor, group client type) in the order they are built.
#define UNICORV_CLIENTSET_GROUPS(X)                                            \
  X(AdmissionregistrationV1alpha1, typed::admissionregistration::v1alpha1, AdmissionregistrationV1alpha1Client) \
  X(CoreV1, typed::core::v1, CoreV1Client)                                     \
  X(AppsV1beta1, typed::apps::v1beta1, AppsV1beta1Client)                      \
  X(AuthenticationV1, typed::authentication::v1, AuthenticationV1Client)       \
  X(AuthenticationV1beta1, typed::authentication::v1beta1, AuthenticationV1beta1Client) \
  X(AuthorizationV1, typed::authorization::v1, AuthorizationV1Client)          \
  X(AuthorizationV1beta1, typed::authorization::v1beta1, AuthorizationV1beta1Client) \
  X(AutoscalingV1, typed::autoscaling::v1, AutoscalingV1Client)                \
  X(AutoscalingV2alpha1, typed::autoscaling::v2alpha1, AutoscalingV2alpha1Client) \
  X(BatchV1, typed::batch::v1, BatchV1Client)                                  \
  X(BatchV2alpha1, typed::batch::v2alpha1, BatchV2alpha1Client)                \
  X(CertificatesV1beta1, typed::certificates::v1beta1, CertificatesV1beta1Client) \
  X(ExtensionsV1beta1, typed::extensions::v1beta1, ExtensionsV1beta1Client)    \
  X(NetworkingV1, typed::networking::v1, NetworkingV1Client)                   \
  X(PolicyV1beta1, typed::policy::v1beta1, PolicyV1beta1Client)                \
  X(RbacV1beta1, typed::rbac::v1beta1, RbacV1beta1Client)                      \
  X(RbacV1alpha1, typed::rbac::v1alpha1, RbacV1alpha1Client)                   \
  X(SettingsV1alpha1, typed::settings::v1alpha1, SettingsV1alpha1Client)       \
  X(StorageV1beta1, typed::storage::v1beta1, StorageV1beta1Client)             \
  X(StorageV1, typed::storage::v1, StorageV1Client)

class Clientset {
 public:
  static base::Result<std::shared_ptr<Clientset>> NewForConfig(const rest::Config& config);

#define UNICORV_ACCESSOR(Name, ns, Type) \
  const std::shared_ptr<ns::Type>& Name() const { return Name##_; }
  UNICORV_CLIENTSET_GROUPS(UNICORV_ACCESSOR)
#undef UNICORV_ACCESSOR

  // The preferred version of each group.
  const auto& Admissionregistration() const { return AdmissionregistrationV1alpha1(); }
  const auto& Core() const { return CoreV1(); }
  const auto& Apps() const { return AppsV1beta1(); }
  const auto& Authentication() const { return AuthenticationV1(); }
  const auto& Authorization() const { return AuthorizationV1(); }
  const auto& Autoscaling() const { return AutoscalingV1(); }
  const auto& Batch() const { return BatchV1(); }
  const auto& Certificates() const { return CertificatesV1beta1(); }
  const auto& Extensions() const { return ExtensionsV1beta1(); }
  const auto& Networking() const { return NetworkingV1(); }
  const auto& Policy() const { return PolicyV1beta1(); }
  const auto& Rbac() const { return RbacV1beta1(); }
  const auto& Settings() const { return SettingsV1alpha1(); }
  const auto& Storage() const { return StorageV1(); }
  const std::shared_ptr<discovery::DiscoveryClient>& Discovery() const { return discovery_; }

  // The two resources the leader-election lock keeps its record in, on the
  // clientset itself so the lock needs no group client of its own.
  typed::core::v1::EndpointsInterface Endpoints(std::string ns) const { return CoreV1()->Endpoints(std::move(ns)); }
  typed::core::v1::ConfigMapInterface ConfigMaps(std::string ns) const { return CoreV1()->ConfigMaps(std::move(ns)); }

 private:
#define UNICORV_MEMBER(Name, ns, Type) std::shared_ptr<ns::Type> Name##_;
  UNICORV_CLIENTSET_GROUPS(UNICORV_MEMBER)
#undef UNICORV_MEMBER
  std::shared_ptr<discovery::DiscoveryClient> discovery_;
};

}  // namespace unicorv::client::corvane
