// The sandbox operations of the runtime shim: one engine container per pod
// sandbox, its checkpoint, its DNS file and its network, and which
// sandboxes have their network.
//
// Thread safety: operations run concurrently; the readiness table is under
// its lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/checkpoint.h"
#include "pkg/corvlet/devedaruza/container_service.h"
#include "pkg/corvlet/devedaruza/engine_settings.h"
#include "pkg/corvlet/devedaruza/legacy_containers.h"
#include "pkg/corvlet/devedaruza/service_options.h"

namespace unicorv::pkg::corvlet::devedaruza {

// The engine list options of a sandbox filter; *drop_ready when ready
// sandboxes are to be left out after the listing.
libdocker::EngineContainerListOptions SandboxListOptions(const rt::PodSandboxFilter* f, bool* drop_ready);

class SandboxService {
 public:
  // All outlive the service; a sandbox's containers are removed with it
  // through `containers`.
  SandboxService(libdocker::Interface& client, EngineSettings& engine, CheckpointHandler& checkpoints,
                 PluginManager& network, ContainerService& containers, LegacyContainers& legacy,
                 const DockerServiceOptions& opts)
      : client_(client),
        engine_(engine),
        checkpoints_(checkpoints),
        network_(network),
        containers_(containers),
        legacy_(legacy),
        opts_(opts) {}

  base::Result<std::string> RunPodSandbox(const Ctx& ctx, const rt::PodSandboxConfig* config);
  base::Status StopPodSandbox(const Ctx& ctx, const std::string& id);
  base::Status RemovePodSandbox(const Ctx& ctx, const std::string& id);
  base::Result<rt::PodSandboxStatus> PodSandboxStatus(const Ctx& ctx, const std::string& id);
  base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const Ctx& ctx, const rt::PodSandboxFilter* filter);

 private:
  base::Result<libdocker::EngineContainerCreateConfig> MakeSandboxDockerConfig(const Ctx& ctx,
                                                                               const rt::PodSandboxConfig& c,
                                                                               const std::string& image);
  // The Linux part's cgroup parent, security context and sysctls.
  void ApplySandboxLinuxOptions(libdocker::EngineHostConfig& hc, const rt::LinuxPodSandboxConfig& lc,
                                libdocker::EngineContainerCreateConfig& cc, char sep);
  std::pair<bool, bool> GetNetworkReady(const std::string& id);
  void SetNetworkReady(const std::string& id, bool ready);
  void ClearNetworkReady(const std::string& id);
  std::string GetIP(const Ctx& ctx, const std::string& id, const libdocker::EngineContainerDetails& c);
  // The address the network plug-in reports for the sandbox (found by the
  // pod named in the container's name).
  base::Result<std::string> GetIPFromPlugin(const libdocker::EngineContainerDetails& c);
  // Whether the sandbox has the network it must have: false only for a
  // running one this shim did not make whose network the plug-in (asked
  // once) cannot find.
  bool CheckNetworkOfUnknownSandbox(const std::string& id, const libdocker::EngineContainerDetails& c);
  // Logs the corrupted checkpoint `cp` of `id` and removes it.
  void RemoveCorruptedCheckpoint(const std::string& id, const PodSandboxCheckpoint& cp);

  libdocker::Interface& client_;
  EngineSettings& engine_;
  CheckpointHandler& checkpoints_;
  PluginManager& network_;
  ContainerService& containers_;
  LegacyContainers& legacy_;
  const DockerServiceOptions& opts_;

  base::Mutex ready_mu_;
  std::map<std::string, bool> network_ready_ GUARDED_BY(ready_mu_);
  // Sandboxes found running without their network after a restart: not
  // ready until removed.
  std::set<std::string> without_network_ GUARDED_BY(ready_mu_);
};

}  // namespace unicorv::pkg::corvlet::devedaruza
