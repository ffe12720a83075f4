// The node agent's volume host: the plug-ins' view of the node (its
// directories, client, mounter, node facts, the secret and config-map
// managers) and the wrapped volumes (an empty-dir under a secret, config
// map, downward-API, projected or git volume), built from the agent's
// registry.
//
// Thread safety: holds only references after construction; the registry
// guards itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/corvlet/configmap/configmap_manager.h"
#include "pkg/corvlet/dirs/layout.h"
#include "pkg/corvlet/secret/secret_manager.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::corvlet::volumes {

namespace v1 = ::unicorv::pkg::api::v1;
namespace volume = ::unicorv::pkg::volume;
namespace mount = ::unicorv::pkg::util::mount;
namespace cloudprovider = ::unicorv::pkg::cloudprovider;

struct HostDeps {
  std::shared_ptr<client::corvane::Clientset> client;  // null: stand-alone
  std::string hostname;
  std::string root_dir;  // the agent's root directory
  std::string node_ip;
  // The node's host address as the agent knows it (its node is always at
  // hand, so only the address can be missing); null: `node_ip` alone.
  std::function<base::Result<std::string>()> host_ip;
  mount::Interface* mounter = nullptr;
  ::unicorv::pkg::util::io::Writer* writer = nullptr;
  cloudprovider::Interface* cloud = nullptr;  // null: no cloud configured
  // The node as the agent last posted it, else the one it would register.
  std::function<std::shared_ptr<const v1::Node>()> get_node;
  volume::VolumeHost::SecretFunc get_secret;
  volume::VolumeHost::ConfigMapFunc get_config_map;
};

// Look-ups through the agent's caching managers.
volume::VolumeHost::SecretFunc SecretsFrom(std::shared_ptr<secret::Manager> m);
volume::VolumeHost::ConfigMapFunc ConfigMapsFrom(std::shared_ptr<configmap::Manager> m);

class CorvletVolumeHost final : public volume::VolumeHost {
 public:
  explicit CorvletVolumeHost(HostDeps d) : d_(std::move(d)), layout_(d_.root_dir) {}

  std::shared_ptr<client::corvane::Clientset> GetCorvClient() const override { return d_.client; }
  std::string GetHostName() const override { return d_.hostname; }
  ConfigMapFunc GetConfigMapFunc() const override;
  base::Result<std::string> GetHostIP() const override;
  mount::Interface* GetMounter() const override { return d_.mounter; }
  cloudprovider::Interface* GetCloudProvider() const override { return d_.cloud; }
  ::unicorv::pkg::util::io::Writer* GetWriter() const override { return d_.writer; }
  base::Result<std::map<std::string, std::string>> GetNodeLabels() const override;
  base::Result<v1::ResourceList> GetNodeAllocatable() const override;
  std::string GetPluginDir(const std::string& plugin) const override { return layout_.PluginDir(plugin); }
  std::string GetPodPluginDir(const std::string& uid, const std::string& plugin) const override {
    return layout_.PodPluginDir(uid, plugin);
  }
  std::string GetPodVolumeDir(const std::string& uid, const std::string& plugin,
                              const std::string& volume) const override {
    return layout_.PodVolumeDir(uid, plugin, volume);
  }
  SecretFunc GetSecretFunc() const override;
  base::Result<std::unique_ptr<volume::Mounter>> NewWrapperMounter(const std::string& volume_name,
                                                                  const volume::Spec& spec,
                                                                  std::shared_ptr<const v1::Pod> pod,
                                                                  const volume::VolumeOptions& options) override;
  base::Result<std::unique_ptr<volume::Unmounter>> NewWrapperUnmounter(const std::string& volume_name,
                                                                      const volume::Spec& spec,
                                                                      const std::string& pod_uid) override;

  volume::VolumePluginMgr& Plugins() { return plugins_; }
  const dirs::Layout& Layout() const { return layout_; }

  // The mounter of the one plug-in that supports `spec`.
  base::Result<std::unique_ptr<volume::Mounter>> NewVolumeMounterFromPlugins(const volume::Spec& spec,
                                                                            std::shared_ptr<const v1::Pod> pod,
                                                                            const volume::VolumeOptions& options);

 private:
  HostDeps d_;
  dirs::Layout layout_;
  volume::VolumePluginMgr plugins_;
};

// The host with its registry initialised over `plugins`.
base::Result<std::unique_ptr<CorvletVolumeHost>> NewInitializedVolumePluginMgr(
    HostDeps deps, std::vector<std::shared_ptr<volume::VolumePlugin>> plugins);

}  // namespace unicorv::pkg::corvlet::volumes
