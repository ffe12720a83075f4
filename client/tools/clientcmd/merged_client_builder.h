// The deferred client configuration: loads the files once, on first use,
// resolves them, and falls back to the in-cluster configuration when the
// files say nothing usable. BuildConfigFromFlags is built on it.
//
// Thread safety: the first load is serialised; afterwards the resolved
// configuration is shared read-only by every caller.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "client/tools/clientcmd/client_config.h"
#include "client/tools/clientcmd/loader.h"
#include "client/tools/clientcmd/rest_config.h"

namespace unicorv::client::tools::clientcmd {

// The configuration of a process in a pod, with a few overrides.
class InClusterClientConfig : public ClientConfig {
 public:
  using Provider = std::function<base::Result<RestConfig>()>;
  explicit InClusterClientConfig(std::shared_ptr<const ConfigOverrides> overrides, InClusterEnvironment env = {},
                                 Provider provider = nullptr);

  base::Result<RestConfig> ToRestConfig() override;
  std::shared_ptr<ConfigAccess> GetConfigAccess() override;
  base::Result<NamespaceResult> Namespace() override;
  base::Result<api::Config> RawConfig() override;
  // A token file and the service's address are there.
  bool Possible() const;

 private:
  std::shared_ptr<const ConfigOverrides> overrides_;
  InClusterEnvironment env_;
  Provider provider_;
};

class DeferredLoadingClientConfig : public ClientConfig {
 public:
  DeferredLoadingClientConfig(std::shared_ptr<ClientConfigLoader> loader,
                              std::shared_ptr<const ConfigOverrides> overrides,
                              std::shared_ptr<InClusterClientConfig> in_cluster = nullptr,
                              Interactive interactive = {});

  base::Result<RestConfig> ToRestConfig() override;
  std::shared_ptr<ConfigAccess> GetConfigAccess() override { return loader_; }
  base::Result<NamespaceResult> Namespace() override;
  base::Result<api::Config> RawConfig() override;

 private:
  base::Result<std::shared_ptr<DirectClientConfig>> CreateClientConfig();

  std::shared_ptr<ClientConfigLoader> loader_;
  std::shared_ptr<const ConfigOverrides> overrides_;
  std::shared_ptr<InClusterClientConfig> icc_;
  Interactive interactive_;
  base::Mutex loading_lock_;
  std::atomic<std::shared_ptr<DirectClientConfig>> client_config_;  // set once, under loading_lock_
};

// The configuration of a component given a server address and a
// configuration file (either may be empty). `env` is where the in-cluster
// configuration is looked for.
base::Result<RestConfig> BuildConfigFromFlags(const std::string& master_url, const std::string& config_path,
                                              const InClusterEnvironment& env = {});

}  // namespace unicorv::client::tools::clientcmd
