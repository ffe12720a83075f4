// Resolution: a loaded configuration plus caller overrides become one REST
// configuration (server, trust, credentials) and one namespace.
//
// Thread safety: a DirectClientConfig changes only when an interactive call
// remembers the credentials it prompted for, so interactive calls must not
// run concurrently on one record; the others may. Its entry records are
// shared with whoever loaded them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/clientcmd/api/types.h"
#include "client/tools/clientcmd/auth_loaders.h"
#include "client/tools/clientcmd/loader.h"
#include "client/tools/clientcmd/rest_config.h"

namespace unicorv::client::tools::clientcmd {

struct NamespaceResult {
  std::string Namespace;
  bool Explicit = false;
};

class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual base::Result<RestConfig> ToRestConfig() = 0;
  // Where changes are written back; may be null.
  virtual std::shared_ptr<ConfigAccess> GetConfigAccess() = 0;
  virtual base::Result<NamespaceResult> Namespace() = 0;
  virtual base::Result<api::Config> RawConfig() = 0;
};

// Values that win over the file's entries (ClusterDefaults lose to them).
struct ConfigOverrides {
  api::AuthInfo AuthInfo;
  api::Cluster ClusterDefaults;
  api::Cluster ClusterInfo;
  api::Context Context;
  std::string CurrentContext;
  std::string Timeout;
};

// Seconds as a plain non-negative integer, or a duration such as 2m30s.
base::Result<std::chrono::nanoseconds> ParseTimeout(const std::string& text);

// For interactive use: where to ask for credentials a user entry lacks.
struct Interactive {
  std::istream* in = nullptr;  // null: never ask
  std::ostream* out = nullptr;  // null: the standard output
  PasswordReader password;      // empty: the terminal
};

class DirectClientConfig : public ClientConfig {
 public:
  DirectClientConfig(api::Config config, std::string context_name, std::shared_ptr<const ConfigOverrides> overrides,
                     std::shared_ptr<ConfigAccess> access, Interactive interactive = {});

  base::Result<RestConfig> ToRestConfig() override;
  std::shared_ptr<ConfigAccess> GetConfigAccess() override { return access_; }
  base::Result<NamespaceResult> Namespace() override;
  base::Result<api::Config> RawConfig() override { return config_; }

  // Validates the chosen context, user and cluster; every finding at once.
  base::Status ConfirmUsable() const;
  // The findings themselves, in order.
  std::vector<base::Status> Findings() const;

  base::Result<api::Context> GetContext() const;
  base::Result<api::AuthInfo> GetAuthInfo() const;
  base::Result<api::Cluster> GetCluster() const;
  std::string ContextName(bool* required) const;
  std::string AuthInfoName(bool* required) const;
  std::string ClusterName(bool* required) const;

 private:
  base::Result<RestConfig> UserIdentification(const api::AuthInfo& user,
                                              std::shared_ptr<AuthProviderConfigPersister> persister) const;
  // How to trust the server: the cluster's CA and its insecure flag.
  static RestConfig ServerIdentification(const api::Cluster& cluster);

  api::Config config_;
  std::string context_name_;
  std::shared_ptr<const ConfigOverrides> overrides_;  // never null
  std::shared_ptr<ConfigAccess> access_;
  Interactive interactive_;
  // Answers of an earlier prompt, reused by later calls. Interactive calls
  // must not run concurrently on one record.
  mutable std::string prompted_username_;
  mutable std::string prompted_password_;
};

// $CORVANE_MASTER, else http://localhost:8080.
std::string GetDefaultServer();
// A direct configuration over an empty file set whose cluster defaults to
// GetDefaultServer(): what "the defaults" resolve to.
std::shared_ptr<DirectClientConfig> NewDefaultClientConfig();

}  // namespace unicorv::client::tools::clientcmd
