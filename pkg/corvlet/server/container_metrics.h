// "/metrics/cadvisor": the cgroups' CPU and memory figures as metrics of a
// registry of their own, labelled by container (cgroup, alias, image, pod).
#pragma once

#include <map>
#include <string>

#include "base/http/http.h"
#include "pkg/corvlet/server/host.h"

namespace unicorv::pkg::corvlet::server {

// "id" always; "name", "image", "pod_name", "namespace", "container_name"
// when the container has them.
std::map<std::string, std::string> ContainerPrometheusLabels(const sc::ContainerInfo& info);

base::http::Handler ContainerMetricsHandler(HostInterface* host);

}  // namespace unicorv::pkg::corvlet::server
