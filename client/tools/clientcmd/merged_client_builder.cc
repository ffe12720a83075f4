/*
 * Decides whether a client uses the configuration from files or the one of the pod it runs in.
 * DeferredLoadingClientConfig loads the files on first use, keeps the resulting
 * DirectClientConfig, and asks it before turning to InClusterClientConfig. The in-cluster side is
 * used only when the files give an empty or default answer and Possible() holds.
 * BuildConfigFromFlags joins the two, but tries the pod first when it is given neither an address
 * nor a file.
 */
#include "client/tools/clientcmd/merged_client_builder.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "client/tools/clientcmd/validation.h"

namespace unicorv::client::tools::clientcmd {

InClusterClientConfig::InClusterClientConfig(std::shared_ptr<const ConfigOverrides> overrides,
                                             InClusterEnvironment env, Provider provider)
    : overrides_(std::move(overrides)), env_(std::move(env)), provider_(std::move(provider)) {}

base::Result<RestConfig> InClusterClientConfig::ToRestConfig() {
  // A provider, when given, replaces the lookup in the environment. Its result still goes through
  // the overrides below, where an empty field means "not overridden".
  base::Result<RestConfig> got = provider_ ? provider_() : InClusterConfig(env_);
  if (!got.ok()) return got.status();
  RestConfig c = std::move(*got);
  if (overrides_) {
    if (!overrides_->ClusterInfo.Server.empty()) c.Host = overrides_->ClusterInfo.Server;
    if (!overrides_->AuthInfo.Token.empty()) c.BearerToken = overrides_->AuthInfo.Token;
    if (!overrides_->ClusterInfo.CertificateAuthority.empty()) c.CAFile = overrides_->ClusterInfo.CertificateAuthority;
  }
  return c;
}

std::shared_ptr<ConfigAccess> InClusterClientConfig::GetConfigAccess() {
  return NewDefaultClientConfigLoadingRules();
}

// Tries POD_NAMESPACE, then the namespace file, then "default". A file that is unreadable or holds
// only white space is no error. Explicit is false in each case.
base::Result<NamespaceResult> InClusterClientConfig::Namespace() {
  std::string ns = env_.Get("POD_NAMESPACE");
  if (!ns.empty()) return NamespaceResult{ns, false};
  auto data = base::ReadFile(env_.NamespacePath());
  if (data.ok()) {
    std::string trimmed(base::strings::TrimSpace(*data));
    if (!trimmed.empty()) return NamespaceResult{trimmed, false};
  }
  return NamespaceResult{"default", false};
}

base::Result<api::Config> InClusterClientConfig::RawConfig() {
  return base::Unimplemented("inCluster environment config doesn't support multiple clusters");
}

bool InClusterClientConfig::Possible() const {
  struct stat st;
  bool ok = ::stat(env_.TokenPath().c_str(), &st) == 0;
  // `ok` must be tested before st.st_mode, because stat fills in `st` only on success.
  return !env_.Get("CORVANE_SERVICE_HOST").empty() && !env_.Get("CORVANE_SERVICE_PORT").empty() && ok &&
         !S_ISDIR(st.st_mode);
}

// icc_ is built from the member overrides_, since the parameter of that name may already have been
// moved from. This relies on overrides_ being declared before icc_, as members are initialised in
// declaration order.
DeferredLoadingClientConfig::DeferredLoadingClientConfig(std::shared_ptr<ClientConfigLoader> loader,
                                                         std::shared_ptr<const ConfigOverrides> overrides,
                                                         std::shared_ptr<InClusterClientConfig> in_cluster,
                                                         Interactive interactive)
    : loader_(std::move(loader)),
      overrides_(overrides ? std::move(overrides) : std::make_shared<const ConfigOverrides>()),
      icc_(in_cluster ? std::move(in_cluster) : std::make_shared<InClusterClientConfig>(overrides_)),
      interactive_(std::move(interactive)) {}

base::Result<std::shared_ptr<DirectClientConfig>> DeferredLoadingClientConfig::CreateClientConfig() {
  if (auto c = client_config_.load(std::memory_order_acquire)) return c;
  base::MutexLock lock(loading_lock_);
  // A thread that waited for the lock finds the configuration stored by the one before it and does
  // not load again.
  if (auto c = client_config_.load(std::memory_order_acquire)) return c;
  api::Config config;
  // A failed load stores nothing, so the next call tries again.
  UNICORV_RETURN_IF_ERROR(loader_->Load(&config));
  auto direct = std::make_shared<DirectClientConfig>(api::DeepCopy(config), overrides_->CurrentContext, overrides_,
                                                     loader_, interactive_);
  // The release store pairs with the acquire load above, so a thread that takes the path without
  // the lock sees a fully built object.
  client_config_.store(direct, std::memory_order_release);
  return direct;
}

base::Result<RestConfig> DeferredLoadingClientConfig::ToRestConfig() {
  UNICORV_ASSIGN_OR_RETURN(auto direct, CreateClientConfig());
  base::Result<RestConfig> got = direct->ToRestConfig();
  // An error other than "empty configuration" is returned as it is, so a broken file is not hidden
  // by the in-cluster fallback.
  if (!got.ok() && !IsEmptyConfig(got.status())) return got;
  if (got.ok() && !loader_->IsDefaultConfig(*got)) return got;
  if (icc_->Possible()) {
    UNICORV_V(4)("Using in-cluster configuration");
    return icc_->ToRestConfig();
  }
  // Outside a cluster the caller gets the files' answer, be it the default configuration or the
  // empty-configuration error.
  return got;
}

base::Result<NamespaceResult> DeferredLoadingClientConfig::Namespace() {
  UNICORV_ASSIGN_OR_RETURN(auto direct, CreateClientConfig());
  base::Result<NamespaceResult> got = direct->Namespace();
  if ((!got.ok() && !IsEmptyConfig(got.status())) || (got.ok() && got->Explicit) || !icc_->Possible()) return got;
  if (got.ok() && !got->Namespace.empty()) {
    if (got->Namespace != "default") return NamespaceResult{got->Namespace, false};
    // "default" may be written in the current context or may just be the fallback. Only a
    // namespace found in the context is kept; otherwise, with POD_NAMESPACE set to "team", the
    // answer becomes "team".
    auto raw = direct->RawConfig();
    if (raw.ok()) {
      auto it = raw->Contexts.find(raw->CurrentContext);
      if (it != raw->Contexts.end() && it->second && !it->second->Namespace.empty()) {
        return NamespaceResult{"default", false};
      }
    }
  }
  UNICORV_V(4)("Using in-cluster namespace");
  return icc_->Namespace();
}

base::Result<api::Config> DeferredLoadingClientConfig::RawConfig() {
  UNICORV_ASSIGN_OR_RETURN(auto direct, CreateClientConfig());
  return direct->RawConfig();
}

base::Result<RestConfig> BuildConfigFromFlags(const std::string& master_url, const std::string& config_path,
                                              const InClusterEnvironment& env) {
  if (master_url.empty() && config_path.empty()) {
    base::LogWarning("Neither --corvconfig nor --master was specified.  Using the inClusterConfig.  This might not work.");
    auto in_cluster = InClusterConfig(env);
    if (in_cluster.ok()) return in_cluster;
    base::LogWarning("error creating inClusterConfig, falling back to default config: {}",
                     in_cluster.status().message());
  }
  // These rules have no Precedence and no migrations: with an empty config_path no file is read or
  // copied, and the result rests on master_url and the in-cluster lookup.
  auto rules = std::make_shared<ClientConfigLoadingRules>();
  rules->ExplicitPath = config_path;
  auto overrides = std::make_shared<ConfigOverrides>();
  overrides->ClusterInfo.Server = master_url;
  // Sharing the overrides means that master_url also replaces the host if the in-cluster
  // configuration is chosen.
  auto icc = std::make_shared<InClusterClientConfig>(overrides, env);
  DeferredLoadingClientConfig deferred(rules, overrides, icc);
  return deferred.ToRestConfig();
}

}  // namespace unicorv::client::tools::clientcmd
