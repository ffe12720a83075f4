/*
 * Builds the config map cache from two parts: a visitor that collects the config map names a pod
 * uses, and a fetch that reads one config map at a given resource version.
 */
#include "pkg/corvlet/configmap/configmap_manager.h"

#include "pkg/api/v1/pod.h"

namespace unicorv::pkg::corvlet::configmap {

std::shared_ptr<Manager> NewCachingConfigMapManager(std::shared_ptr<client::corvane::Clientset> client,
                                                 pod::GetObjectTTLFunc ttl) {
  pod::ObjectKind<api::v1::ConfigMap> kind{
      "configmap", [](const api::v1::Pod& p) { return pod::NamesVisited(p, api::v1::VisitPodConfigmapNames); },
      {}};
  // Without an API client (stand-alone) every read fails.
  if (client) {
    // The lambda holds its own shared pointer, so the client lives as long as the fetch does.
    kind.Fetch = [client](const std::string& ns, const std::string& name, const std::string& rv) {
      return client->CoreV1()->ConfigMaps(ns).Get(name, {.ResourceVersion = rv});
    };
  }
  return std::make_shared<Manager>(std::move(kind), std::move(ttl));
}

}  // namespace unicorv::pkg::corvlet::configmap
