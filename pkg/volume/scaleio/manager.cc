#include "pkg/volume/scaleio/manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::volume::scaleio {

namespace {

// An unparsable "sslEnabled": logged where it is found, so making the client
// says nothing more about it.
constexpr base::ErrorKind kErrBadSSLEnabled{base::Code::kInvalidArgument, "sslEnabled is neither true nor false"};

}  // namespace

base::Result<std::unique_ptr<SioMgr>> SioMgr::New(ConfigMap* config, ClientFactory factory) {
  if (!config) return base::InvalidArgument("missing configuration data");
  for (const auto& [k, v] : {std::pair{"protectionDomain", "default"}, {"storagePool", "default"},
                             {"sdcRootPath", "/opt/emc/scaleio/sdc/bin"}, {"storageMode", "ThinProvisioned"}}) {
    if ((*config)[k].empty()) (*config)[k] = v;
  }
  return std::unique_ptr<SioMgr>(new SioMgr(*config, std::move(factory)));
}

SioMgr::ClientFactory GatewayClientFactory(SioNode node) {
  return [node](const ConfigMap& c) -> base::Result<std::unique_ptr<SioInterface>> {
    auto get = [&](const char* k) {
      auto it = c.find(k);
      return it == c.end() ? std::string() : it->second;
    };
    auto ssl = ParseBool(get("sslEnabled"));
    if (!ssl) {
      base::LogError("scaleio: failed to parse sslEnabled, must be either \"true\" or \"false\"");
      // The boolean parse's own error, as the caller would get it from
      // parsing the value itself.
      return base::Status(kErrBadSSLEnabled, fmt::format("parsing {}: invalid syntax", base::strings::Quote(get("sslEnabled"))));
    }
    UNICORV_V(4)("scaleio: creating new client for gateway {}", get("gateway"));
    // Certificates are verified whatever sslEnabled says.
    auto client = std::make_unique<SioClient>(node, get("gateway"), get("username"), get("password"));
    client->sys_name = get("system");
    client->pd_name = get("protectionDomain");
    client->sp_name = get("storagePool");
    client->sdc_path = get("sdcRootPath");
    client->provision_mode = get("storageMode");
    UNICORV_V(4)("scaleio: client created successfully [gateway={}]", get("gateway"));
    return std::unique_ptr<SioInterface>(std::move(client));
  };
}

base::Result<SioInterface*> SioMgr::Client() {
  if (client_) return client_.get();
  UNICORV_V(4)("scaleio: creating scaleio client");
  auto c = factory_(config_);
  if (!c.ok()) {
    if (!base::Is(c.status(), kErrBadSSLEnabled)) {
      base::LogError("scaleio: failed to create scaleio client: {}", c.status().message());
    }
    return c.status();
  }
  client_ = std::move(*c);
  return client_.get();
}

bool IsSdcMappedToVol(const std::string& sdc_id, const SioVolume& v) {
  if (v.mapped_sdcs.empty()) {
    UNICORV_V(4)("scaleio: no attachment found");
    return false;
  }
  for (const auto& s : v.mapped_sdcs) {
    if (s == sdc_id) return true;
  }
  return false;
}

base::Result<SioVolume> SioMgr::CreateVolume(const std::string& name, int64_t size_gb) {
  UNICORV_ASSIGN_OR_RETURN(SioInterface * c, Client());
  UNICORV_V(4)("scaleio: creating volume {}", name);
  auto v = c->CreateVolume(name, size_gb);
  if (!v.ok()) {
    UNICORV_V(4)("scaleio: failed creating volume {}: {}", name, v.status().message());
    return v.status();
  }
  UNICORV_V(4)("scaleio: created volume {} successfully", name);
  return v;
}

base::Result<std::string> SioMgr::AttachVolume(const std::string& name, bool multiple) {
  auto c = Client();
  if (!c.ok()) {
    base::LogError("scaleio: attach volume failed: {}", c.status().message());
    return c.status();
  }
  UNICORV_V(4)("scaleio: attaching volume {}", name);
  auto iid = (*c)->IID();
  if (!iid.ok()) {
    base::LogError("scaleio: failed to get instanceID");
    return iid.status();
  }
  UNICORV_V(4)("scaleio: attaching volume {} to host instance {}", name, *iid);
  UNICORV_ASSIGN_OR_RETURN(auto devs, (*c)->Devs());
  auto vol = (*c)->FindVolume(name);
  if (!vol.ok()) {
    base::LogError("scaleio: failed to find volume {}: {}", name, vol.status().message());
    return vol.status();
  }
  if (IsSdcMappedToVol(*iid, *vol)) {
    UNICORV_V(4)("scaleio: skippping attachment, volume {} already attached to sdc {}", name, *iid);
    auto it = devs.find(vol->id);
    return it == devs.end() ? std::string() : it->second;
  }
  if (auto st = (*c)->AttachVolume(vol->id, multiple); !st.ok()) {
    base::LogError("scaleio: attachment for volume {} failed :{}", name, st.message());
    return st;
  }
  auto dev = (*c)->WaitForAttachedDevice(vol->id);
  if (!dev.ok()) {
    base::LogError("scaleio: failed while waiting for device to attach: {}", dev.status().message());
    return dev.status();
  }
  UNICORV_V(4)("scaleio: volume {} attached successfully as {} to instance {}", name, *dev, *iid);
  return dev;
}

base::Result<bool> SioMgr::IsAttached(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(SioInterface * c, Client());
  auto iid = c->IID();
  if (!iid.ok()) {
    base::LogError("scaleio: failed to get instanceID");
    return iid.status();
  }
  UNICORV_ASSIGN_OR_RETURN(auto vol, c->FindVolume(name));
  return IsSdcMappedToVol(*iid, vol);
}

base::Result<std::string> SioMgr::DevicePath(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(SioInterface * c, Client());
  UNICORV_ASSIGN_OR_RETURN(auto vol, c->FindVolume(name));
  UNICORV_ASSIGN_OR_RETURN(auto devs, c->Devs());
  auto it = devs.find(vol.id);
  return it == devs.end() ? std::string() : it->second;
}

base::Status SioMgr::DetachVolume(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(SioInterface * c, Client());
  auto iid = c->IID();
  if (!iid.ok()) {
    base::LogError("scaleio: failed to get instanceID: {}", iid.status().message());
    return iid.status();
  }
  UNICORV_ASSIGN_OR_RETURN(auto vol, c->FindVolume(name));
  if (!IsSdcMappedToVol(*iid, vol)) {
    base::LogWarning("scaleio: skipping detached, vol {} not attached to instance {}", name, *iid);
    return base::OkStatus();
  }
  if (auto st = c->DetachVolume(vol.id); !st.ok()) {
    base::LogError("scaleio: failed to detach vol {}: {}", name, st.message());
    return st;
  }
  UNICORV_V(4)("scaleio: volume {} detached successfully", name);
  return base::OkStatus();
}

base::Status SioMgr::DeleteVolume(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(SioInterface * c, Client());
  auto iid = c->IID();
  if (!iid.ok()) {
    base::LogError("scaleio: failed to get instanceID: {}", iid.status().message());
    return iid.status();
  }
  UNICORV_ASSIGN_OR_RETURN(auto vol, c->FindVolume(name));
  if (IsSdcMappedToVol(*iid, vol)) {
    base::LogError("scaleio: volume {} still attached,  unable to delete", name);
    return NewDeletedVolumeInUseError("volume still attached");
  }
  if (auto st = c->DeleteVolume(vol.id); !st.ok()) {
    base::LogError("scaleio: failed to delete volume {}: {}", name, st.message());
    return st;
  }
  UNICORV_V(4)("scaleio: deleted volume {} successfully", name);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::scaleio
