// The bootstrap token cleaner: deletes every bootstrap token secret of the
// token namespace whose expiration has passed, when the secret is added or
// updated and in a sweep every 10 s. Off unless named in the controller
// list.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "client/corvane/clientset.h"
#include "client/tools/cache/controller.h"
#include "pkg/controller/bootstrap/util.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller::bootstrap {

namespace cache = ::unicorv::client::tools::cache;

struct TokenCleanerOptions {
  std::string TokenSecretNamespace;
  base::clock::Duration SecretResync{0};  // the informer's resync; 0: none
};

// The token secrets of "corv-system", no resync.
TokenCleanerOptions DefaultTokenCleanerOptions();

// The cleaner's secret delete (the signer writes through ConfigMapUpdater).
class SecretDeleter {
 public:
  virtual ~SecretDeleter() = default;
  // With a UID: only while the name still belongs to that secret.
  virtual Error Delete(const std::string& ns, const std::string& name, const std::string& uid) = 0;
};

class TokenCleaner {
 public:
  static std::shared_ptr<TokenCleaner> New(std::shared_ptr<client::corvane::Clientset> client,
                                           TokenCleanerOptions options);
  TokenCleaner(std::shared_ptr<cache::Store> secrets, std::shared_ptr<SecretDeleter> deleter,
               base::clock::Clock* clock = nullptr);

  void Run(std::stop_token stop);
  void EvalSecrets();
  void EvalSecret(const cache::Item& obj);

 private:
  std::shared_ptr<cache::Store> secrets_;
  std::unique_ptr<cache::Controller> informer_;
  std::shared_ptr<SecretDeleter> deleter_;
  base::clock::Clock* const clock_;
};

}  // namespace unicorv::pkg::controller::bootstrap
