// The token controller: every service account gets a token secret (type
// "corvane.internal/service-account-token") holding a signed token, the
// account's namespace and the cluster's authority, and lists it among its
// secrets. Token secrets of accounts that are gone are deleted, incomplete
// ones filled in, and references to deleted ones taken off their accounts.
//
// Two queues: account keys "ns/name/uid" and secret keys
// "ns/name/uid/account-name/account-uid". Failed keys come back with the
// rate limiter, at most MaxRetries times, then wait for the next event.
//
// Thread safety: informer threads only queue keys; the queues hand a key
// to one thread at a time; the API server settles races (resource
// versions, UID preconditions, conflict retries).
#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/tools/cache/aux_caches.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/serviceaccount/jwt.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::serviceaccount {

namespace cache = ::unicorv::client::tools::cache;

using ::unicorv::pkg::api::kSecretTypeServiceAccountToken;
using ::unicorv::pkg::api::kServiceAccountNameKey;
using ::unicorv::pkg::api::kServiceAccountTokenKey;
using ::unicorv::pkg::api::kServiceAccountUIDKey;
inline constexpr char kNamespaceKey[] = "namespace";
inline constexpr char kRootCAKey[] = "ca.crt";

struct TokensControllerOptions {
  std::shared_ptr<const pkg::serviceaccount::TokenGenerator> TokenGenerator;
  // The resync periods of the two handlers, whatever the informers' own;
  // zero: no periodic resync.
  base::clock::Duration ServiceAccountResync{0};
  base::clock::Duration SecretResync{0};
  std::string RootCA;  // PEM; may be empty
  int MaxRetries = 0;  // 0: 10
};

// The API calls of the controller.
class TokensAPI {
 public:
  virtual ~TokensAPI() = default;
  virtual std::pair<v1::ServiceAccount, Error> GetServiceAccount(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<v1::ServiceAccount, Error> UpdateServiceAccount(const v1::ServiceAccount& sa) = 0;
  virtual std::pair<v1::Secret, Error> GetSecret(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<v1::Secret, Error> CreateSecret(const v1::Secret& s) = 0;
  virtual std::pair<v1::Secret, Error> UpdateSecret(const v1::Secret& s) = 0;
  // With a UID: only while the name still belongs to that secret.
  virtual Error DeleteSecret(const std::string& ns, const std::string& name, const std::string& uid) = 0;
};

// A token secret of the account: the token type, its name annotation and a
// UID annotation that is empty or the account's.
bool IsServiceAccountToken(const v1::Secret& secret, const v1::ServiceAccount& sa);

class TokensController {
 public:
  static std::shared_ptr<TokensController> New(std::shared_ptr<cache::SharedIndexInformer> sa_informer,
                                               client::listers::core::v1::ServiceAccountLister accounts,
                                               std::shared_ptr<cache::SharedIndexInformer> secret_informer,
                                               std::shared_ptr<client::corvane::Clientset> client,
                                               TokensControllerOptions options,
                                               std::shared_ptr<TokensAPI> api = nullptr);
  ~TokensController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);

  // One item of each queue (false once the queue shuts down).
  bool SyncServiceAccount();
  bool SyncSecret();

  // The secret informer's filter: token secrets pass; other secrets do not;
  // anything else, a deletion tombstone included, is reported and refused.
  static bool IsTokenSecretEvent(const cache::Item& obj);

  // Informer handlers.
  void QueueServiceAccountSync(const cache::Item& obj);
  void QueueServiceAccountUpdateSync(const cache::Item& old_obj, const cache::Item& new_obj);
  void QueueSecretSync(const cache::Item& obj);
  void QueueSecretUpdateSync(const cache::Item& old_obj, const cache::Item& new_obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& account_queue() const { return sa_queue_; }
  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& secret_queue() const { return secret_queue_; }

  TokensController(client::listers::core::v1::ServiceAccountLister accounts,
                   std::shared_ptr<cache::SharedIndexInformer> secret_informer, TokensControllerOptions options,
                   std::shared_ptr<TokensAPI> api);

 private:
  struct AccountKey {
    std::string ns, name, uid;
  };
  struct SecretKey {
    std::string ns, name, uid, sa_name, sa_uid;
  };
  static base::Result<AccountKey> ParseAccountKey(const std::string& key);
  static base::Result<SecretKey> ParseSecretKey(const std::string& key);

  void RetryOrForget(client::util::workqueue::RateLimitingInterface& q, const std::string& key, bool requeue);
  std::pair<std::shared_ptr<const v1::ServiceAccount>, Error> GetAccount(const std::string& ns, const std::string& name,
                                                                         const std::string& uid, bool fetch);
  std::pair<std::shared_ptr<const v1::Secret>, Error> GetSecret(const std::string& ns, const std::string& name,
                                                                const std::string& uid, bool fetch);
  std::pair<std::vector<std::shared_ptr<const v1::Secret>>, Error> ListTokenSecrets(const v1::ServiceAccount& sa);
  std::pair<bool, Error> HasReferencedToken(const v1::ServiceAccount& sa);
  // The names the account's secret references give.
  static std::set<std::string> GetSecretReferences(const v1::ServiceAccount& sa);
  // Each returns whether to retry, and the error.
  std::pair<bool, Error> EnsureReferencedToken(const v1::ServiceAccount& sa);
  std::pair<bool, Error> DeleteTokens(const v1::ServiceAccount& sa);
  std::pair<bool, Error> DeleteToken(const std::string& ns, const std::string& name, const std::string& uid);
  std::pair<bool, Error> GenerateTokenIfNeeded(const v1::ServiceAccount& sa, const v1::Secret& cached);
  Error RemoveSecretReference(const std::string& ns, const std::string& sa_name, const std::string& sa_uid,
                              const std::string& secret_name);
  struct Needs {
    bool ca = false, ns = false, token = false;
    bool any() const { return ca || ns || token; }
  };
  Needs SecretUpdateNeeded(const v1::Secret& s) const;

  std::shared_ptr<TokensAPI> api_;
  std::shared_ptr<const pkg::serviceaccount::TokenGenerator> token_;
  const std::string root_ca_;
  const int max_retries_;
  client::listers::core::v1::ServiceAccountLister accounts_;
  std::function<bool()> accounts_synced_;
  std::unique_ptr<cache::MutationCache> updated_secrets_;
  std::function<bool()> secrets_synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> sa_queue_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> secret_queue_;
};

std::shared_ptr<TokensController> NewTokensController(client::informers::SharedInformerFactory& factory,
                                                      std::shared_ptr<client::corvane::Clientset> client,
                                                      TokensControllerOptions options);

}  // namespace unicorv::pkg::controller::serviceaccount
