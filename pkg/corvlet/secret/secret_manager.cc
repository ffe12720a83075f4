/*
 * Builds the secret cache from a description of the kind: its name, how to find the secrets a pod
 * names, and how to fetch one. The fetch is left empty without a client.
 */
#include "pkg/corvlet/secret/secret_manager.h"

#include "pkg/api/v1/pod.h"

namespace unicorv::pkg::corvlet::secret {

std::shared_ptr<Manager> NewCachingSecretManager(std::shared_ptr<client::corvane::Clientset> client,
                                                 pod::GetObjectTTLFunc ttl) {
  pod::ObjectKind<api::v1::Secret> kind{
      "secret", [](const api::v1::Pod& p) { return pod::NamesVisited(p, api::v1::VisitPodSecretNames); },
      {}};
  // Without an API client (stand-alone) every read fails.
  if (client) {
    // Holds a share in the client, so the cache can fetch for as long as it lives; rv is passed on
    // as the read's resource version.
    kind.Fetch = [client](const std::string& ns, const std::string& name, const std::string& rv) {
      return client->CoreV1()->Secrets(ns).Get(name, {.ResourceVersion = rv});
    };
  }
  return std::make_shared<Manager>(std::move(kind), std::move(ttl));
}

}  // namespace unicorv::pkg::corvlet::secret
