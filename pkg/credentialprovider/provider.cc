#include "pkg/credentialprovider/provider.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::credentialprovider {

ProviderRegistry& ProviderRegistry::Global() {
  static ProviderRegistry* r = new ProviderRegistry;
  return *r;
}

base::Status ProviderRegistry::Register(const std::string& name, ProviderPtr provider) {
  base::MutexLock l(mu_);
  if (providers_.count(name) != 0) {
    return base::Status(kErrProviderRegisteredTwice,
                        fmt::format("Credential provider {} was registered twice", base::strings::Quote(name)));
  }
  UNICORV_V(4)("Registered credential provider {}", base::strings::Quote(name));
  providers_[name] = std::move(provider);
  return base::OkStatus();
}

std::shared_ptr<const DockerKeyring> ProviderRegistry::NewDockerKeyring(std::stop_token stop) const {
  std::map<std::string, ProviderPtr> all;
  {
    base::MutexLock l(mu_);
    all = providers_;
  }
  std::vector<ProviderPtr> enabled;
  for (const auto& [name, p] : all) {
    if (!p->EnabledUntil(stop)) continue;
    UNICORV_V(4)("Registering credential provider: {}", name);
    enabled.push_back(p);
  }
  return std::make_shared<LazyDockerKeyring>(std::move(enabled));
}

std::vector<std::string> ProviderRegistry::Names() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, p] : providers_) out.push_back(name);
  return out;
}

AuthConfig LazyProvide(const LazyAuthConfiguration& creds) {
  if (!creds.Provider) return creds.Auth;
  AuthConfig out;
  if (auto e = creds.Provider->LazyProvide()) {
    out.Username = e->Username;
    out.Password = e->Password;
    out.Email = e->Email;
  }
  return out;
}

DockerConfig DefaultDockerConfigProvider::Provide() {
  auto cfg = ReadDockerConfigFile();
  if (cfg.ok()) return *std::move(cfg);
  UNICORV_V(4)("Unable to parse Docker config file: {}", cfg.status().message());
  return {};
}

CachingDockerConfigProvider::CachingDockerConfigProvider(ProviderPtr provider, base::clock::Duration lifetime,
                                                         base::clock::PassiveClock* clock)
    : provider_(std::move(provider)), lifetime_(lifetime), clock_(clock ? clock : &base::clock::RealClock::Get()) {}

DockerConfig CachingDockerConfigProvider::Provide() {
  base::MutexLock l(mu_);
  if (clock_->Now() < expiration_) return cache_;
  UNICORV_V(2)("Refreshing cache for provider: {}", provider_->TypeName());
  cache_ = provider_->Provide();
  expiration_ = clock_->Now() + lifetime_;
  return cache_;
}

base::Status RegisterDockercfgProvider(ProviderRegistry& registry) {
  return registry.Register(kDockercfgProviderName,
                           std::make_shared<CachingDockerConfigProvider>(
                               std::make_shared<DefaultDockerConfigProvider>(), std::chrono::minutes(5)));
}

}  // namespace unicorv::pkg::credentialprovider
