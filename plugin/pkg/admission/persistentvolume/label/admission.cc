/*
 * Copies a cloud disk's labels onto the persistent volume being created. Admit picks the cloud
 * from the volume source, gets that cloud's provider through the cache in Provider, and asks it
 * for labels if it can give them. The lookup behind the cache can be replaced, either by a new
 * cloud configuration or directly.
 */
#include "plugin/pkg/admission/persistentvolume/label/admission.h"

#include <sstream>

#include "fmt/format.h"
#include "machinery/api/errors/errors.h"
#include "pkg/cloudprovider/volume_labels.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::persistentvolume::label {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using sadmission::Error;

namespace {

// The text is kept and a new stream made on each call, so that every provider reads the
// configuration from its start. Without a configuration a null stream is passed; an empty string
// still passes a stream.
Plugin::ProviderLookup LookupWith(std::optional<std::string> config) {
  return [config = std::move(config)](const std::string& name) -> base::Result<std::shared_ptr<cloudprovider::Interface>> {
    std::istringstream in(config.value_or(""));
    auto p = cloudprovider::GetCloudProvider(name, config ? &in : nullptr);
    if (!p.ok()) return p.status();
    return std::shared_ptr<cloudprovider::Interface>(std::move(*p));
  };
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<Plugin>());
  });
}

Plugin::Plugin() : lookup_(LookupWith(std::nullopt)) {}

void Plugin::SetCloudConfig(const std::string& config) { SetProviderLookup(LookupWith(config)); }

void Plugin::SetProviderLookup(ProviderLookup lookup) {
  base::MutexLock l(mu_);
  lookup_ = std::move(lookup);
  // Providers made by the old lookup must go, or they would be served on under the new
  // configuration.
  providers_.clear();
}

base::Result<std::shared_ptr<cloudprovider::Interface>> Plugin::Provider(const std::string& name) {
  // Held across the lookup, so that two first creates for one cloud cannot build the provider
  // twice.
  base::MutexLock l(mu_);
  if (auto it = providers_.find(name); it != providers_.end()) return it->second;
  auto p = lookup_(name);
  if (!p.ok()) return p.status();
  // A null provider is kept as well: the name is not asked for again until the lookup is replaced.
  providers_[name] = *p;
  return *p;
}

Error Plugin::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  const auto& r = a.GetResource();
  if (!r.Group.empty() || r.Resource != "persistentvolumes" || !a.GetSubresource().empty() || !a.GetObject()) return {};
  auto* pv = a.GetObject()->As<api::PersistentVolume>();
  if (!pv) return {};
  std::string cloud, what, id;
  if (const auto& ebs = pv->Spec.PersistentVolumeSource.AWSElasticBlockStore) {
    cloud = "aws", what = "AWS EBS", id = ebs->VolumeID;
  } else if (const auto& pd = pv->Spec.PersistentVolumeSource.GCEPersistentDisk) {
    cloud = "gce", what = "GCE PD", id = pd->PDName;
  } else {
    return {};
  }
  auto provider = Provider(cloud);
  if (!provider.ok()) {
    return apierrors::ToError(apierrors::NewInternalError(
        Error(base::Unavailable(fmt::format("unable to build {} cloud provider: {}", cloud, provider.status().message())))));
  }
  // The cast of a null provider is null too, so one test covers both cases.
  auto* labeler = dynamic_cast<cloudprovider::VolumeLabeler*>(provider->get());
  if (!labeler) return {};  // no provider, or one without volume labels: off
  auto labels = labeler->GetLabelsForVolume(*pv);
  if (!labels.ok()) {
    return sadmission::NewForbidden(
        a, Error(base::FailedPrecondition(fmt::format("error querying {} volume {}: {}", what, id, labels.status().message()))));
  }
  // Overwrites equal keys and keeps the rest: a posted zone "elsewhere" gives way to the disk's
  // zone, while "app" stays.
  for (const auto& [k, v] : *labels) pv->ObjectMeta.Labels[k] = v;
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::persistentvolume::label
