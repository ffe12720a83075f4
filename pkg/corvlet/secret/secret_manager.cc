#include "pkg/corvlet/secret/secret_manager.h"

#include "pkg/api/v1/pod.h"

namespace unicorv::pkg::corvlet::secret {

std::set<std::string> SecretTraits::Names(const v1::Pod& pod) {
  std::set<std::string> out;
  v1::VisitPodSecretNames(pod, [&](const std::string& n) {
    out.insert(n);
    return true;
  });
  return out;
}

std::pair<v1::Secret, Manager::Error> SecretTraits::Fetch(const std::string& ns, const std::string& name,
                                                          const std::string& resource_version) const {
  machinery::apis::meta::v1::GetOptions o;
  o.ResourceVersion = resource_version;
  return client->CoreV1()->Secrets(ns).Get(name, o);
}

std::shared_ptr<Manager> NewCachingSecretManager(std::shared_ptr<client::corvane::Clientset> client,
                                                 pod::GetObjectTTLFunc ttl) {
  return std::make_shared<Manager>(SecretTraits{std::move(client)}, std::move(ttl));
}

}  // namespace unicorv::pkg::corvlet::secret
