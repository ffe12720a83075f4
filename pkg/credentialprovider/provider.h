// Credential providers: the sources of registry credentials, the registry
// they are filed in by name, the default keyring over the enabled ones, and
// the wrapper that hands out a provider's answer for a fixed lifetime.
//
// Providers never fail: a failure is logged (without the credentials) and
// yields fewer credentials; the pull then goes on without them.
//
// Thread safety: a registry has a lock of its own; a caching provider holds
// its lock across the wrapped provider's Provide, so concurrent lookups wait
// for one refresh and then share its answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/credentialprovider/config.h"
#include "pkg/credentialprovider/keyring.h"

namespace unicorv::pkg::credentialprovider {

class DockerConfigProvider {
 public:
  virtual ~DockerConfigProvider() = default;
  // Whether the provider can supply credentials on this node; asked once,
  // when a default keyring is built.
  virtual bool Enabled() = 0;
  // Enabled, for a check that waits on a remote service: the wait ends with
  // `stop`, and a check cut short answers no. Others need not override it.
  virtual bool EnabledUntil(std::stop_token stop) {
    (void)stop;
    return Enabled();
  }
  // The entry fetched on use, for providers whose Provide hands out entries
  // that carry the provider itself; nullopt for all others.
  virtual std::optional<DockerConfigEntry> LazyProvide() = 0;
  // The current credentials; empty for none.
  virtual DockerConfig Provide() = 0;
  // For log lines.
  virtual std::string TypeName() const = 0;
};
using ProviderPtr = std::shared_ptr<DockerConfigProvider>;

// A second registration under one name.
inline constexpr base::ErrorKind kErrProviderRegisteredTwice{base::Code::kAlreadyExists,
                                                             "credential provider registered twice"};

class ProviderRegistry {
 public:
  // The process's registry.
  static ProviderRegistry& Global();

  // kErrProviderRegisteredTwice when the name is taken; the first stays.
  base::Status Register(const std::string& name, ProviderPtr provider);
  // A lazy keyring over the providers enabled now, fixed from then on. The
  // providers' checks end with `stop` (a provider cut short is left out).
  std::shared_ptr<const DockerKeyring> NewDockerKeyring(std::stop_token stop = {}) const;
  std::vector<std::string> Names() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, ProviderPtr> providers_ GUARDED_BY(mu_);
};

inline base::Status RegisterCredentialProvider(const std::string& name, ProviderPtr provider) {
  return ProviderRegistry::Global().Register(name, std::move(provider));
}
inline std::shared_ptr<const DockerKeyring> NewDockerKeyring(std::stop_token stop = {}) {
  return ProviderRegistry::Global().NewDockerKeyring(stop);
}

// The engine authentication for one lookup result.
AuthConfig LazyProvide(const LazyAuthConfiguration& creds);

// The node's credential files ("config.json", then ".dockercfg").
class DefaultDockerConfigProvider : public DockerConfigProvider {
 public:
  bool Enabled() override { return true; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }
  DockerConfig Provide() override;
  std::string TypeName() const override { return "defaultDockerConfigProvider"; }
};

class CachingDockerConfigProvider : public DockerConfigProvider {
 public:
  // `clock` null: the real one.
  CachingDockerConfigProvider(ProviderPtr provider, base::clock::Duration lifetime,
                              base::clock::PassiveClock* clock = nullptr);
  bool Enabled() override { return provider_->Enabled(); }
  bool EnabledUntil(std::stop_token stop) override { return provider_->EnabledUntil(stop); }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }
  DockerConfig Provide() override;
  std::string TypeName() const override { return "CachingDockerConfigProvider"; }

 private:
  const ProviderPtr provider_;
  const base::clock::Duration lifetime_;
  base::clock::PassiveClock* const clock_;
  base::Mutex mu_;
  DockerConfig cache_ GUARDED_BY(mu_);
  base::clock::Time expiration_ GUARDED_BY(mu_){};
};

// ".dockercfg": the node's files, cached 5 min.
inline constexpr char kDockercfgProviderName[] = ".dockercfg";
base::Status RegisterDockercfgProvider(ProviderRegistry& registry);

}  // namespace unicorv::pkg::credentialprovider
