// The secrets the agent's pods name, cached (pod/object_cache.h).
#pragma once

#include <memory>

#include "client/corvane/clientset.h"
#include "pkg/corvlet/pod/object_cache.h"

namespace unicorv::pkg::corvlet::secret {

namespace v1 = ::unicorv::pkg::api::v1;

struct SecretTraits {
  static constexpr const char* kKind = "secret";
  std::shared_ptr<client::corvane::Clientset> client;
  static std::set<std::string> Names(const v1::Pod& pod);
  std::pair<v1::Secret, ::unicorv::machinery::util::errors::Error> Fetch(
      const std::string& ns, const std::string& name, const std::string& resource_version) const;
};

using Manager = pod::CachingObjectManager<v1::Secret, SecretTraits>;

// A null client is accepted: the manager is still built and pods can be registered, but Get then
// returns no value and an error such as: no API client to fetch secret "ns"/"creds" from. The ttl
// function is handed on to the cache.
std::shared_ptr<Manager> NewCachingSecretManager(std::shared_ptr<client::corvane::Clientset> client,
                                                 pod::GetObjectTTLFunc ttl);

}  // namespace unicorv::pkg::corvlet::secret
