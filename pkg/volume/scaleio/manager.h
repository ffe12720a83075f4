// The ScaleIO volume manager: over one configuration map, with a gateway
// client made on first use, it decides whether a volume is mapped to this
// node, which device to use, and whether a volume may be unmapped or
// deleted.
//
// Thread safety: one record and operation at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/volume/scaleio/client.h"
#include "pkg/volume/scaleio/config.h"

namespace unicorv::pkg::volume::scaleio {

class SioMgr {
 public:
  using ClientFactory = std::function<base::Result<std::unique_ptr<SioInterface>>(const ConfigMap&)>;
  // Fills the manager's defaults into `config`.
  static base::Result<std::unique_ptr<SioMgr>> New(ConfigMap* config, ClientFactory factory);

  base::Result<SioVolume> CreateVolume(const std::string& name, int64_t size_gb);
  // The device path of the volume on this node, mapping it when needed.
  base::Result<std::string> AttachVolume(const std::string& name, bool multiple_mappings);
  base::Result<bool> IsAttached(const std::string& name);
  // The volume's device on this node; "" when it has none.
  base::Result<std::string> DevicePath(const std::string& name);
  base::Status DetachVolume(const std::string& name);
  base::Status DeleteVolume(const std::string& name);

  const ConfigMap& config() const { return config_; }

 private:
  SioMgr(ConfigMap config, ClientFactory factory) : config_(std::move(config)), factory_(std::move(factory)) {}
  base::Result<SioInterface*> Client();
  ConfigMap config_;
  ClientFactory factory_;
  std::unique_ptr<SioInterface> client_;
};

bool IsSdcMappedToVol(const std::string& sdc_id, const SioVolume& v);

// The gateway client a manager makes from its map.
SioMgr::ClientFactory GatewayClientFactory(SioNode node);

}  // namespace unicorv::pkg::volume::scaleio
