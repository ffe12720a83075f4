// A node-like volume host for plug-in tests: pod directories under a
// temporary root, a real or fake mounter, wrapped volumes found in a
// registry of its own, and secrets and config maps from maps.
//
// Thread safety: set up before use, then read only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::testing {

class FakeVolumeHost final : public VolumeHost {
 public:
  FakeVolumeHost(std::string root, mount::Interface* mounter) : root_(std::move(root)), mounter_(mounter) {}

  // Registers `plugins` with this host; wrapped volumes are found among them.
  base::Status InitPlugins(std::vector<std::shared_ptr<VolumePlugin>> plugins) {
    return mgr_.InitPlugins(std::move(plugins), this);
  }
  VolumePluginMgr& plugins() { return mgr_; }

  std::shared_ptr<client::corvane::Clientset> GetCorvClient() const override { return corv_client; }
  std::string GetHostName() const override { return host_name; }
  base::Result<std::string> GetHostIP() const override { return host_ip; }
  base::Result<v1::ResourceList> GetNodeAllocatable() const override {
    if (!allocatable) return base::Unavailable("error retrieving node: no node");
    return *allocatable;
  }
  mount::Interface* GetMounter() const override { return mounter_; }
  cloudprovider::Interface* GetCloudProvider() const override { return cloud; }
  std::string GetPluginDir(const std::string& plugin) const override { return root_ + "/plugins/" + plugin; }
  std::string GetPodPluginDir(const std::string& uid, const std::string& plugin) const override {
    return root_ + "/pods/" + uid + "/plugins/" + plugin;
  }
  std::string GetPodVolumeDir(const std::string& uid, const std::string& plugin,
                              const std::string& volume) const override {
    return root_ + "/pods/" + uid + "/volumes/" + plugin + "/" + volume;
  }
  SecretFunc GetSecretFunc() const override;
  ConfigMapFunc GetConfigMapFunc() const override;
  base::Result<std::unique_ptr<Mounter>> NewWrapperMounter(const std::string& volume_name, const Spec& spec,
                                                          std::shared_ptr<const v1::Pod> pod,
                                                          const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Unmounter>> NewWrapperUnmounter(const std::string& volume_name, const Spec& spec,
                                                              const std::string& pod_uid) override;

  std::string host_name = "node-1";
  std::string host_ip = "10.0.0.1";
  // The API client plug-ins get (none unless a test sets one).
  std::shared_ptr<client::corvane::Clientset> corv_client;
  cloudprovider::Interface* cloud = nullptr;  // the provider plug-ins get
  std::optional<v1::ResourceList> allocatable;  // the node's; unset: no node
  // "<namespace>/<name>" to object.
  std::map<std::string, v1::Secret> secrets;
  // "<namespace>/<name>" to the error a read of that secret gives instead.
  std::map<std::string, base::Status> secret_errors;
  std::map<std::string, v1::ConfigMap> config_maps;

 private:
  std::string root_;
  mount::Interface* mounter_;
  VolumePluginMgr mgr_;
};

}  // namespace unicorv::pkg::volume::testing
