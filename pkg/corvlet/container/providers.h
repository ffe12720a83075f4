// What the runtime manager takes from its neighbours, each as a small
// interface handed to its constructor: registry credentials for image pulls
// (the credential keyring with the pod's pull secrets) and the liveness
// verdicts of the prober. The hook runner is HandlerRunner (runtime.h).
//
// Thread safety: implementations accept calls from any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

// One set of registry credentials, as a pull hands it to the runtime.
struct RegistryAuth {
  std::string Username;
  std::string Password;
  std::string Auth;  // encoded user and password, as credential files keep it
  std::string ServerAddress;
  std::string IdentityToken;
  std::string RegistryToken;
};

// One credential that applies to a pull. Its authentication is made when
// the pull comes to it (Get): a credential that a provider answers on use
// (a registry token fetched from a cloud) is not asked for while an earlier
// credential serves.
struct RegistryCredential {
  RegistryAuth Auth;
  std::function<RegistryAuth()> Provide;  // set: Get asks it, Auth unused
  RegistryAuth Get() const { return Provide ? Provide() : Auth; }
};

class PullCredentials {
 public:
  virtual ~PullCredentials() = default;
  // The credentials that apply to `image` (a reference with its tag), in the
  // order to try them: the pod's pull secrets first, then the node's own
  // keyring. Empty: pull anonymously. An error: the pull secrets could not
  // be read. Credentials never reach a log.
  virtual base::Result<std::vector<RegistryCredential>> Lookup(const std::string& image,
                                                               const std::vector<v1::Secret>& pull_secrets) = 0;
};

class LivenessResults {
 public:
  virtual ~LivenessResults() = default;
  // The container's latest liveness verdict (true: success), or nullopt
  // while it has none.
  virtual std::optional<bool> Get(const ContainerID& id) = 0;
};

}  // namespace unicorv::pkg::corvlet::container
