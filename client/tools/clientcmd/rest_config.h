// The REST configuration that resolution produces, and the two questions
// resolution asks of the REST client: does a configuration use TLS, and what
// is the in-cluster configuration.
//
// This is the seam to the REST client: its own configuration record takes
// this one's place when both are joined; the field names are the same.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/clientcmd/api/types.h"

namespace unicorv::client::tools::clientcmd {

// Writes a credential plug-in's settings back into the configuration.
class AuthProviderConfigPersister {
 public:
  virtual ~AuthProviderConfigPersister() = default;
  virtual base::Status Persist(const std::map<std::string, std::string>& settings) = 0;
};

struct ImpersonationConfig {
  std::string UserName;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
  bool operator==(const ImpersonationConfig&) const = default;
};

struct RestConfig {
  std::string Host;
  std::string APIPath;
  std::string UserAgent;
  std::chrono::nanoseconds Timeout{0};
  ImpersonationConfig Impersonate;
  std::string BearerToken;
  std::string Username;
  std::string Password;
  std::shared_ptr<api::AuthProviderConfig> AuthProvider;
  std::shared_ptr<AuthProviderConfigPersister> AuthConfigPersister;
  // TLS
  bool Insecure = false;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string CertData;
  std::string KeyData;
  std::string CAData;
  bool operator==(const RestConfig&) const = default;
};

// Overlays `src` onto `dst`: non-empty values win, nothing is cleared.
void Overlay(RestConfig& dst, const RestConfig& src);

// Whether the configuration reaches its server over https: a host without a
// scheme counts as https when any TLS setting is present.
bool IsConfigTransportTLS(const RestConfig& config);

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
// from the environment and the service-account token and CA.
base::Result<RestConfig> InClusterConfig(const InClusterEnvironment& env = {});

}  // namespace unicorv::client::tools::clientcmd
