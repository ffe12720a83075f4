#include "pkg/corvlet/configmap/configmap_manager.h"

#include "pkg/api/v1/pod.h"

namespace unicorv::pkg::corvlet::configmap {

std::set<std::string> ConfigMapTraits::Names(const v1::Pod& pod) {
  std::set<std::string> out;
  v1::VisitPodConfigmapNames(pod, [&](const std::string& n) {
    out.insert(n);
    return true;
  });
  return out;
}

std::pair<v1::ConfigMap, Manager::Error> ConfigMapTraits::Fetch(const std::string& ns, const std::string& name,
                                                          const std::string& resource_version) const {
  machinery::apis::meta::v1::GetOptions o;
  o.ResourceVersion = resource_version;
  return client->CoreV1()->ConfigMaps(ns).Get(name, o);
}

std::shared_ptr<Manager> NewCachingConfigMapManager(std::shared_ptr<client::corvane::Clientset> client,
                                                 pod::GetObjectTTLFunc ttl) {
  return std::make_shared<Manager>(ConfigMapTraits{std::move(client)}, std::move(ttl));
}

}  // namespace unicorv::pkg::corvlet::configmap
