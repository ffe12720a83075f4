#include "pkg/credentialprovider/install/install.h"

#include <mutex>

#include "base/mutex.h"

namespace unicorv::pkg::credentialprovider::install {
namespace {

corvlet::container::RegistryAuth ToRegistryAuth(const AuthConfig& a) {
  return {a.Username, a.Password, a.Auth, a.ServerAddress, a.IdentityToken, a.RegistryToken};
}

class KeyringPullCredentials : public corvlet::container::PullCredentials {
 public:
  explicit KeyringPullCredentials(std::shared_ptr<const DockerKeyring> node) : node_(std::move(node)) {}

  base::Result<std::vector<corvlet::container::RegistryCredential>> Lookup(
      const std::string& image, const std::vector<v1::Secret>& pull_secrets) override {
    UNICORV_ASSIGN_OR_RETURN(auto keyring, MakeDockerKeyring(pull_secrets, node_));
    std::vector<corvlet::container::RegistryCredential> out;
    for (const auto& creds : keyring->Lookup(ImageName(image)).Configs) {
      if (creds.Provider) {
        // Asked only when the pull gets to this credential.
        out.push_back({{}, [creds] { return ToRegistryAuth(LazyProvide(creds)); }});
      } else {
        out.push_back({ToRegistryAuth(creds.Auth), {}});
      }
    }
    return out;
  }

 private:
  std::shared_ptr<const DockerKeyring> node_;
};

}  // namespace

base::Status RegisterBuiltinProviders(ProviderRegistry& registry, const BuiltinSettings& s) {
  UNICORV_RETURN_IF_ERROR(RegisterDockercfgProvider(registry));
  UNICORV_RETURN_IF_ERROR(gcp::Register(registry, s.gcp));
  UNICORV_RETURN_IF_ERROR(azure::Register(registry, s.azure));
  return rancher::Register(registry, s.rancher);
}

base::Status RegisterBuiltinProvidersOnce(const BuiltinSettings& s) {
  static std::once_flag once;
  static base::Status* first = nullptr;
  std::call_once(once, [&] { first = new base::Status(RegisterBuiltinProviders(ProviderRegistry::Global(), s)); });
  return *first;
}

namespace {
base::Mutex settings_mu;
BuiltinSettings& StoredSettings() {
  static auto* s = new BuiltinSettings();
  return *s;
}
}  // namespace

void SetProcessSettings(const BuiltinSettings& settings) {
  base::MutexLock lock(settings_mu);
  StoredSettings() = settings;
}

BuiltinSettings ProcessSettings() {
  base::MutexLock lock(settings_mu);
  return StoredSettings();
}

std::string ImageName(const std::string& image) {
  std::string name = image.substr(0, image.find('@'));
  size_t slash = name.rfind('/');
  size_t colon = name.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) name.resize(colon);
  return name;
}

std::shared_ptr<corvlet::container::PullCredentials> NewPullCredentials(
    std::shared_ptr<const DockerKeyring> node_keyring) {
  return std::make_shared<KeyringPullCredentials>(std::move(node_keyring));
}

}  // namespace unicorv::pkg::credentialprovider::install
