// The bootstrap signer: signs the entry "corvconfig" of the public config
// map ("corv-public"/"cluster-info") with every valid bootstrap token that
// may sign, as detached HS256 signatures under "jws-corvconfig-<token ID>",
// and removes the signatures of tokens that are gone, expired or no longer
// allowed to sign. An unchanged config map is never written; a token whose
// signing fails keeps its old signature. Off unless named in the controller
// list.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/corvane/clientset.h"
#include "client/tools/cache/controller.h"
#include "client/util/workqueue/queue.h"
#include "pkg/controller/bootstrap/util.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller::bootstrap {

namespace cache = ::unicorv::client::tools::cache;

inline constexpr char kJWSSignatureKeyPrefix[] = "jws-corvconfig-";
inline constexpr char kCorvConfigKey[] = "corvconfig";

struct BootstrapSignerOptions {
  std::string ConfigMapNamespace;
  std::string ConfigMapName;
  std::string TokenSecretNamespace;
  base::clock::Duration ConfigMapResync{0};  // the informers' resyncs; 0: none
  base::clock::Duration SecretResync{0};
};

// "cluster-info" of "corv-public", the token secrets of "corv-system", no
// resyncs.
BootstrapSignerOptions DefaultBootstrapSignerOptions();

class ConfigMapUpdater {
 public:
  virtual ~ConfigMapUpdater() = default;
  virtual Error Update(const v1::ConfigMap& cm) = 0;
};

// The detached compact JWS (header, "..", signature) of `content` with
// HS256 under `token_secret`, naming `token_id` as its key.
base::Result<std::string> ComputeDetachedSig(const std::string& content, const std::string& token_id,
                                             const std::string& token_secret);

// The detached form of a compact JWS: its payload part left empty.
base::Result<std::string> StripContent(const std::string& compact);

class BootstrapSigner {
 public:
  static std::shared_ptr<BootstrapSigner> New(std::shared_ptr<client::corvane::Clientset> client,
                                              BootstrapSignerOptions options);
  using SignFunc = std::function<base::Result<std::string>(const std::string& content, const std::string& token_id,
                                                           const std::string& token_secret)>;
  // `sign` null: ComputeDetachedSig.
  BootstrapSigner(std::shared_ptr<cache::Store> config_maps, std::shared_ptr<cache::Store> secrets,
                  std::shared_ptr<ConfigMapUpdater> updater, BootstrapSignerOptions options,
                  base::clock::Clock* clock = nullptr, SignFunc sign = nullptr);
  ~BootstrapSigner();

  void Run(std::stop_token stop);
  void Poke();
  // Takes the key off the queue (waiting for it) and signs; false once the
  // queue shut down.
  bool ServiceConfigMapQueue();
  void SignConfigMap();
  // Token ID to token secret of every cached secret that may sign.
  std::map<std::string, std::string> GetTokens();

 private:
  // The cached config map; null when it is not cached (a store error is
  // handed to HandleError).
  std::shared_ptr<const v1::ConfigMap> GetConfigMap();
  // Every cached token secret.
  std::vector<std::shared_ptr<const v1::Secret>> ListSecrets();
  // Writes `cm`; a conflict or a config map gone is left to the next event,
  // another error logged. Never retried.
  void UpdateConfigMap(const v1::ConfigMap& cm);

  std::shared_ptr<cache::Store> config_maps_;
  std::shared_ptr<cache::Store> secrets_;
  std::unique_ptr<cache::Controller> config_map_informer_, secret_informer_;
  std::shared_ptr<ConfigMapUpdater> updater_;
  const std::string config_map_key_;
  base::clock::Clock* const clock_;
  const SignFunc sign_;
  std::shared_ptr<client::util::workqueue::Interface> queue_;
};

}  // namespace unicorv::pkg::controller::bootstrap
