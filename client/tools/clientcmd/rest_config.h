// The REST configuration that resolution produces, and the two questions
// resolution asks of the REST client: does a configuration use TLS, and what
// is the in-cluster configuration. The record is the REST client's own, so a
// resolved configuration goes straight to RESTClientFor.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/rest/config.h"
#include "client/tools/clientcmd/api/types.h"

namespace unicorv::client::tools::clientcmd {

// Resolution produces the REST client's own configuration record.
using RestConfig = rest::Config;
using ImpersonationConfig = rest::ImpersonationConfig;
using AuthProviderConfigPersister = rest::AuthProviderConfigPersister;

// Overlays `src` onto `dst`: non-empty values win, nothing is cleared.
void Overlay(RestConfig& dst, const RestConfig& src);

// Whether the configuration reaches its server over https: a host without a
// scheme counts as https when any TLS setting is present.
using rest::IsConfigTransportTLS;

// Where the in-cluster configuration comes from: the service-account files
// under `root` and the process environment. Tests point both elsewhere.
struct InClusterEnvironment {
  std::string root = "/var/run/secrets/corvane.internal/serviceaccount";
  std::function<std::string(const std::string&)> getenv;  // empty: the process's
  std::string Get(const std::string& name) const;
  std::string TokenPath() const { return root + "/token"; }
  std::string CAPath() const { return root + "/ca.crt"; }
  std::string NamespacePath() const { return root + "/namespace"; }
};

// The configuration of a process running in a pod: the service's address
// from the environment and the service-account token (trimmed) and CA
// (rest::InClusterConfigFrom).
base::Result<RestConfig> InClusterConfig(const InClusterEnvironment& env = {});

}  // namespace unicorv::client::tools::clientcmd
