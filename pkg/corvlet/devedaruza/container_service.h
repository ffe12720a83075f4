// The container operations of the runtime shim: engine containers made
// from the runtime's records, started, stopped, removed and inspected, with
// the log link the node agent reads beside each.
//
// Thread safety: stateless over the engine client and the settings; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/engine_settings.h"
#include "pkg/corvlet/devedaruza/legacy_containers.h"
#include "pkg/corvlet/devedaruza/service_options.h"

namespace unicorv::pkg::corvlet::devedaruza {

class ContainerService {
 public:
  // All outlive the service.
  ContainerService(libdocker::Interface& client, EngineSettings& engine, LegacyContainers& legacy,
                   const DockerServiceOptions& opts)
      : client_(client), engine_(engine), legacy_(legacy), opts_(opts) {}

  base::Result<std::vector<rt::Container>> ListContainers(const Ctx& ctx, const rt::ContainerFilter* filter);
  base::Result<std::string> CreateContainer(const Ctx& ctx, const std::string& sandbox_id,
                                            const rt::ContainerConfig* config, const rt::PodSandboxConfig* sandbox);
  base::Status StartContainer(const Ctx& ctx, const std::string& id);
  base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t timeout);
  base::Status RemoveContainer(const Ctx& ctx, const std::string& id);
  base::Result<rt::ContainerStatus> ContainerStatus(const Ctx& ctx, const std::string& id);

 private:
  // The Linux part of a container's create request: resources, security
  // context, namespaces (PID sharing as the engine and settings allow) and
  // the sandbox's cgroup parent. A privileged container on a host that does
  // not allow it is refused.
  base::Status UpdateCreateConfig(libdocker::EngineContainerCreateConfig& cc, const rt::ContainerConfig& c,
                                  const rt::PodSandboxConfig& sandbox, const std::string& sandbox_id, char sep,
                                  const SemVer& api);
  // The log path the node agent asked for (its label) and the engine's own.
  base::Result<std::pair<std::string, std::string>> GetContainerLogPath(const Ctx& ctx, const std::string& id);
  base::Status CreateContainerLogSymlink(const Ctx& ctx, const std::string& id);
  base::Status RemoveContainerLogSymlink(const Ctx& ctx, const std::string& id);

  libdocker::Interface& client_;
  EngineSettings& engine_;
  LegacyContainers& legacy_;
  const DockerServiceOptions& opts_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
