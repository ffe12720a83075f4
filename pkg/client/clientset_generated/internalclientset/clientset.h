// The internal clientset: one group client per API group, speaking each
// group's preferred external version on the wire and handing out internal
// objects, plus a discovery client; one shared rate limiter when the
// configuration asks for a positive rate or brings one.
#pragma once

#include <memory>

#include "client/discovery/discovery_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/admissionregistration/internalversion/admissionregistration_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/core/internalversion/core_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/apps/internalversion/apps_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/authentication/internalversion/authentication_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/authorization/internalversion/authorization_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/autoscaling/internalversion/autoscaling_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/batch/internalversion/batch_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/certificates/internalversion/certificates_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/extensions/internalversion/extensions_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/networking/internalversion/networking_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/policy/internalversion/policy_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/rbac/internalversion/rbac_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/settings/internalversion/settings_client.h"
#include "pkg/client/clientset_generated/internalclientset/typed/storage/internalversion/storage_client.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset {

// The one list the set is generated from, expanded for the members, the accessors and the build
// steps. X gets the name shared by accessor and member, the client's namespace and its class. The
// namespaces are relative, so they resolve only where this typed is in scope. Clients are built in
// this order, so the first row that fails decides the error NewForConfig returns. A new row also
// needs its client header included above. The list stays defined after this header because the
// source file expands it too.
#define UNICORV_INTERNAL_GROUPS(X) \
  X(Admissionregistration, typed::admissionregistration::internalversion, AdmissionregistrationClient) \
  X(Core, typed::core::internalversion, CoreClient) \
  X(Apps, typed::apps::internalversion, AppsClient) \
  X(Authentication, typed::authentication::internalversion, AuthenticationClient) \
  X(Authorization, typed::authorization::internalversion, AuthorizationClient) \
  X(Autoscaling, typed::autoscaling::internalversion, AutoscalingClient) \
  X(Batch, typed::batch::internalversion, BatchClient) \
  X(Certificates, typed::certificates::internalversion, CertificatesClient) \
  X(Extensions, typed::extensions::internalversion, ExtensionsClient) \
  X(Networking, typed::networking::internalversion, NetworkingClient) \
  X(Policy, typed::policy::internalversion, PolicyClient) \
  X(Rbac, typed::rbac::internalversion, RbacClient) \
  X(Settings, typed::settings::internalversion, SettingsClient) \
  X(Storage, typed::storage::internalversion, StorageClient)

// Shares ownership of its clients. NewForConfig fills every pointer before it hands the set out,
// whereas a set made directly starts with null ones. The accessors only read and return a
// reference to the stored pointer, so copy that pointer to keep a client longer than the set.
class Clientset {
 public:
  // Works on a copy of config and gives either a complete set or the first error met.
  static base::Result<std::shared_ptr<Clientset>> NewForConfig(const ::unicorv::client::rest::Config& config);

// The Core row, for example, becomes Core(), which returns the member Core_.
#define UNICORV_ACCESSOR(Name, ns, Type) \
  const std::shared_ptr<ns::Type>& Name() const { return Name##_; }
  UNICORV_INTERNAL_GROUPS(UNICORV_ACCESSOR)
#undef UNICORV_ACCESSOR
  const std::shared_ptr<::unicorv::client::discovery::DiscoveryClient>& Discovery() const { return discovery_; }

 private:
// The trailing underscore must match the one used by the accessors and by the build step in the
// source file.
#define UNICORV_MEMBER(Name, ns, Type) std::shared_ptr<ns::Type> Name##_;
  UNICORV_INTERNAL_GROUPS(UNICORV_MEMBER)
#undef UNICORV_MEMBER
  std::shared_ptr<::unicorv::client::discovery::DiscoveryClient> discovery_;
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset
