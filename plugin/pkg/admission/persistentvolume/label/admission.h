// PersistentVolumeLabel: a new persistent volume on a cloud disk (an
// awsElasticBlockStore or gcePersistentDisk volume) gets the zone and
// region labels of its disk from that cloud's provider, so that pods using
// it are scheduled where the disk can be attached. Without a provider for
// the disk's cloud, or one that offers no volume labels, the plugin leaves
// volumes as they are. A disk the provider cannot read refuses the create.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::persistentvolume::label {

namespace sadmission = server::admission;
namespace cloudprovider = ::unicorv::pkg::cloudprovider;

inline constexpr char kPluginName[] = "PersistentVolumeLabel";

void Register(sadmission::Plugins& plugins);

class Plugin final : public sadmission::Interface, public ::unicorv::pkg::corvapiserver::admission::WantsCloudConfig {
 public:
  // The provider registered under a name ("aws", "gce"), made from the
  // cloud configuration; null when none is registered.
  using ProviderLookup = std::function<base::Result<std::shared_ptr<cloudprovider::Interface>>(const std::string& name)>;

  Plugin();

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return op == sadmission::Operation::kCreate; }

  void SetCloudConfig(const std::string& config) override;
  void SetProviderLookup(ProviderLookup lookup);

 private:
  // The provider of `name`, made once; an error is not kept, so a later
  // create asks again.
  base::Result<std::shared_ptr<cloudprovider::Interface>> Provider(const std::string& name);

  base::Mutex mu_;
  ProviderLookup lookup_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<cloudprovider::Interface>> providers_ GUARDED_BY(mu_);
};

}  // namespace unicorv::plugin::pkg::admission::persistentvolume::label
