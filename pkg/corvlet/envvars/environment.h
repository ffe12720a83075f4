// A container's complete environment: the service variables, the keys its
// EnvFrom entries import from config maps and secrets, and its own Env
// entries, whose values may reference earlier variables or come from pod
// fields, container resources, config map keys and secret keys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::envvars {

namespace v1 = ::unicorv::pkg::api::v1;

struct EnvironmentDeps {
  // All services the agent's cache knows; null: none.
  std::function<base::Result<std::vector<v1::Service>>()> services;
  std::string master_service_namespace = "default";
  bool has_client = false;
  // A NotFound code means the object does not exist.
  std::function<base::Result<v1::ConfigMap>(const std::string& ns, const std::string& name)> config_map;
  std::function<base::Result<v1::Secret>(const std::string& ns, const std::string& name)> secret;
  std::function<base::Result<std::string>()> host_ip;
  std::function<base::Result<::unicorv::pkg::api::ResourceList>()> node_allocatable;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
};

// The working environment (EnvFrom keys, then Env entries) followed by the
// service variables not overridden.
base::Result<std::vector<v1::EnvVar>> MakeEnvironmentVariables(const v1::Pod& pod, const v1::Container& container,
                                                               const std::string& pod_ip, const EnvironmentDeps& d);

// The services a pod of `ns` sees: its namespace's, and the master
// services (MasterServices) of the master service namespace unless shadowed.
base::Result<std::map<std::string, std::string>> GetServiceEnvVarMap(const std::string& ns, const EnvironmentDeps& d);

}  // namespace unicorv::pkg::corvlet::envvars
