/*
 * Keeps, in one config map, a detached JWS signature of its content for each bootstrap token that
 * may sign. Two informers fill the stores and, on their events, queue the config map's key; the
 * loop in Run takes the key and makes a full pass. A pass works from the cached objects, computes
 * the signatures anew and writes only when one was added, changed or dropped. A failed write is
 * not queued again here: the next pass comes with a later event.
 */
#include "pkg/controller/bootstrap/bootstrapsigner.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <thread>

#include "base/log.h"
#include "client/listers/lister.h"
#include "client/tools/cache/listwatch.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/event_items.h"
#include "pkg/serviceaccount/jwt.h"

namespace unicorv::pkg::controller::bootstrap {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using pkg::serviceaccount::Base64URL;

// Writes through the API in the config map's own namespace. Only the error is passed on; the
// stored object comes back through the informer.
class ClientsetUpdater final : public ConfigMapUpdater {
 public:
  explicit ClientsetUpdater(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error Update(const v1::ConfigMap& cm) override {
    return cs_->CoreV1()->ConfigMaps(cm.ObjectMeta.Namespace).Update(cm).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Gives the token's ID and secret, or nothing for a secret that must not sign. Malformed secrets
// are logged with the reason, while an expired token or one without the signing usage is passed
// over with no message from here.
std::optional<std::pair<std::string, std::string>> ValidateSecretForSigning(const v1::Secret& s,
                                                                            const base::clock::PassiveClock& clock) {
  auto name_id = ParseSecretName(s.ObjectMeta.Name);
  if (!name_id) {
    UNICORV_V(3)("Invalid secret name: {}. Must be of form {}<secret-id>.", s.ObjectMeta.Name,
                 kBootstrapTokenSecretPrefix);
    return std::nullopt;
  }
  const std::string id = SecretData(s, kBootstrapTokenIDKey);
  if (id.empty()) {
    UNICORV_V(3)("No {} key in {}/{} Secret", kBootstrapTokenIDKey, s.ObjectMeta.Namespace, s.ObjectMeta.Name);
    return std::nullopt;
  }
  // The ID stands in both the name and the data, and the two must agree: "bootstrap-token-abcdef"
  // holding the ID "abcdeg" does not sign.
  if (id != *name_id) {
    UNICORV_V(3)("Token ID ({}) doesn't match secret name: {}", id, *name_id);
    return std::nullopt;
  }
  const std::string secret = SecretData(s, kBootstrapTokenSecretKey);
  if (secret.empty()) {
    UNICORV_V(3)("No {} key in {}/{} Secret", kBootstrapTokenSecretKey, s.ObjectMeta.Namespace, s.ObjectMeta.Name);
    return std::nullopt;
  }
  if (IsSecretExpired(s, clock)) return std::nullopt;
  // The text must match exactly; "True" or "yes" leaves the token unable to sign.
  if (SecretData(s, kBootstrapTokenUsageSigningKey) != "true") return std::nullopt;
  return std::make_pair(id, secret);
}

}  // namespace

BootstrapSignerOptions DefaultBootstrapSignerOptions() {
  return {.ConfigMapNamespace = "corv-public",
          .ConfigMapName = "cluster-info",
          .TokenSecretNamespace = "corv-system",
          .ConfigMapResync = base::clock::Duration{0},
          .SecretResync = base::clock::Duration{0}};
}

base::Result<std::string> ComputeDetachedSig(const std::string& content, const std::string& token_id,
                                             const std::string& token_secret) {
  // Token IDs are [a-z0-9]{6}: nothing in them needs JSON escaping.
  const std::string header = Base64URL("{\"alg\":\"HS256\",\"kid\":\"" + token_id + "\"}");
  // The MAC covers the encoded content although the result leaves it out, so whoever verifies must
  // put the same content back between the dots.
  const std::string signing_input = header + "." + Base64URL(content);
  // Large enough for any digest OpenSSL offers; `len` comes back as 32 for SHA-256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), token_secret.data(), static_cast<int>(token_secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len) == nullptr) {
    // Takes the earliest queued error for the message, then empties the thread's queue so that
    // leftovers are not blamed on a later OpenSSL call. With nothing queued, the default text
    // stays.
    unsigned long e = ERR_get_error();
    char cause[256] = "unknown error";
    if (e != 0) ERR_error_string_n(e, cause, sizeof(cause));
    ERR_clear_error();
    return base::Internal(fmt::format("can't HS256-sign the given token: {}", std::string_view(cause)));
  }
  return StripContent(signing_input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len)));
}

base::Result<std::string> StripContent(const std::string& compact) {
  const size_t first = compact.find('.');
  // For "h.p.s" the dots are at 1 and 3, and the result is "h" + ".." + "s". With no dot at all,
  // `second` takes over npos, so one test below refuses both too few parts and a third dot.
  const size_t second = first == std::string::npos ? first : compact.find('.', first + 1);
  if (second == std::string::npos || compact.find('.', second + 1) != std::string::npos) {
    return base::InvalidArgument("compact JWS format must have three parts");
  }
  return compact.substr(0, first) + ".." + compact.substr(second + 1);
}

// The key has the form "namespace/name", which must equal the key the store files the config map
// under. A null clock means the real one, and a null `sign` means ComputeDetachedSig. A clock
// passed in is not owned and must outlive the signer.
BootstrapSigner::BootstrapSigner(std::shared_ptr<cache::Store> config_maps, std::shared_ptr<cache::Store> secrets,
                                 std::shared_ptr<ConfigMapUpdater> updater, BootstrapSignerOptions options,
                                 base::clock::Clock* clock, SignFunc sign)
    : config_maps_(std::move(config_maps)),
      secrets_(std::move(secrets)),
      updater_(std::move(updater)),
      config_map_key_(options.ConfigMapNamespace + "/" + options.ConfigMapName),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      sign_(sign ? std::move(sign) : SignFunc(ComputeDetachedSig)),
      queue_(client::util::workqueue::NewNamed("bootstrap_signer_queue")) {}

BootstrapSigner::~BootstrapSigner() { queue_->ShutDown(); }

std::shared_ptr<BootstrapSigner> BootstrapSigner::New(std::shared_ptr<client::corvane::Clientset> client,
                                                      BootstrapSignerOptions options) {
  RegisterRateLimiterMetric("bootstrap_signer", client.get());
  // The informers need their handlers before the signer exists, so the handlers share a slot that
  // is filled at the end; an event that comes earlier finds it empty and does nothing. The slot
  // holds a weak pointer because the signer owns the informers: a strong one would form a cycle
  // and keep it alive for ever.
  auto holder = std::make_shared<std::weak_ptr<BootstrapSigner>>();
  auto poke = std::make_shared<cache::ResourceEventHandlerFuncs>();
  poke->AddFunc = [holder](const cache::Item&) {
    if (auto self = holder->lock()) self->Poke();
  };
  poke->UpdateFunc = [holder](const cache::Item&, const cache::Item&) {
    if (auto self = holder->lock()) self->Poke();
  };
  auto cm_lw = cache::NewListWatchFromClient(client->CoreV1()->RESTClient(), "configmaps", options.ConfigMapNamespace,
                                             machinery::fields::Selector::HasTerm("metadata.name", options.ConfigMapName));
  auto cms = cache::NewInformer(cm_lw, machinery::reflect::TypeOf<v1::ConfigMap>(), options.ConfigMapResync, poke);
  auto secret_poke = std::make_shared<cache::ResourceEventHandlerFuncs>(*poke);
  // A deleted token must lose its signature, so its removal also queues a pass. The config map
  // gets no such handler, as after its removal there is nothing to sign.
  secret_poke->DeleteFunc = poke->AddFunc;
  auto s_lw = cache::NewListWatchFromClient(client->CoreV1()->RESTClient(), "secrets", options.TokenSecretNamespace,
                                            machinery::fields::Selector::HasTerm("type", kSecretTypeBootstrapToken));
  auto secrets = cache::NewInformer(s_lw, machinery::reflect::TypeOf<v1::Secret>(), options.SecretResync, secret_poke);
  auto s = std::make_shared<BootstrapSigner>(cms.store, secrets.store, std::make_shared<ClientsetUpdater>(client),
                                             std::move(options));
  // Only signers made here have informers, and Run depends on both of them.
  s->config_map_informer_ = std::move(cms.controller);
  s->secret_informer_ = std::move(secrets.controller);
  *holder = s;
  return s;
}

// Always the same key, so several pokes before a pass lead to one pass.
void BootstrapSigner::Poke() { queue_->Add(config_map_key_); }

void BootstrapSigner::Run(std::stop_token stop) {
  std::jthread cms([this, stop] { (void)config_map_informer_->Run(stop); });
  std::jthread secrets([this, stop] { (void)secret_informer_->Run(stop); });
  // Taking from the queue blocks, so a stop has to shut the queue down to end the loop below. If
  // the stop was requested earlier, the callback runs right here. On return the two threads above
  // are joined.
  std::stop_callback wake(stop, [this] { queue_->ShutDown(); });
  // No wait for the caches: a pass before the config map is cached finds
  // nothing, and its add event queues the next one.
  while (ServiceConfigMapQueue()) {
  }
}

bool BootstrapSigner::ServiceConfigMapQueue() {
  auto key = queue_->Get();
  // No key means that the queue was shut down, which ends the loop in Run.
  if (!key) return false;
  // One config map: the key only says that a pass is due.
  SignConfigMap();
  // Pairs with the Get above and comes after the pass, so the key counts as in work until the pass
  // is over.
  queue_->Done(*key);
  return true;
}

std::shared_ptr<const v1::ConfigMap> BootstrapSigner::GetConfigMap() {
  auto got = config_maps_->GetByKey(config_map_key_);
  if (!got.ok()) {
    machinery::util::runtime::HandleError(got.status());
    return nullptr;
  }
  // A config map that is not in the store is an ordinary state and gives null without a report,
  // unlike a failed lookup.
  if (!got->second) return nullptr;
  return ObjectOf<v1::ConfigMap>(got->first);
}

std::vector<std::shared_ptr<const v1::Secret>> BootstrapSigner::ListSecrets() {
  std::vector<std::shared_ptr<const v1::Secret>> out;
  for (const auto& item : secrets_->List()) {
    // Items that do not yield a secret are skipped, so callers may dereference each entry.
    if (auto s = ObjectOf<v1::Secret>(item)) out.push_back(std::move(s));
  }
  return out;
}

void BootstrapSigner::UpdateConfigMap(const v1::ConfigMap& cm) {
  Error err = updater_->Update(cm);
  // A conflict or a missing config map means that the cached copy was out of date, so neither is
  // logged.
  if (err && !apierrors::IsConflict(err) && !apierrors::IsNotFound(err)) {
    UNICORV_V(3)("Error updating ConfigMap: {}", err.Text());
  }
}

std::map<std::string, std::string> BootstrapSigner::GetTokens() {
  std::map<std::string, std::string> out;
  for (const auto& s : ListSecrets()) {
    auto token = ValidateSecretForSigning(*s, *clock_);
    if (!token) continue;
    // The name must contain the ID, so two secrets can share one only from different namespaces.
    // The first one listed wins.
    if (out.count(token->first)) {
      UNICORV_V(1)("Duplicate bootstrap tokens found for id {}, ignoring on in {}/{}", token->first,
                   s->ObjectMeta.Namespace, s->ObjectMeta.Name);
      continue;
    }
    out.emplace(token->first, token->second);
  }
  return out;
}

void BootstrapSigner::SignConfigMap() {
  auto cached = GetConfigMap();
  if (!cached) return;
  v1::ConfigMap cm = *cached;  // the cached object is never changed
  auto content = cm.Data.find(kCorvConfigKey);
  // Without content the pass ends before any signature is touched, so old ones stay as they are.
  if (content == cm.Data.end()) {
    UNICORV_V(3)("No {} key in {}/{} ConfigMap", kCorvConfigKey, cm.ObjectMeta.Namespace, cm.ObjectMeta.Name);
    return;
  }
  const std::string text = content->second;
  const std::string prefix = kJWSSignatureKeyPrefix;
  std::map<std::string, std::string> old;
  // Moves every signature out of the copy into `old`, keyed by the bare ID, so that only those
  // earned again below go back in. erase returns the next entry, hence the step forward in the
  // other branch only.
  for (auto it = cm.Data.begin(); it != cm.Data.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      old[it->first.substr(prefix.size())] = it->second;
      it = cm.Data.erase(it);
    } else {
      ++it;
    }
  }
  bool need_update = false;
  for (const auto& [id, secret] : GetTokens()) {
    auto it = old.find(id);
    // An empty string stands for "no signature so far".
    const std::string previous = it == old.end() ? std::string() : it->second;
    auto sig = sign_(text, id, secret);
    std::string value = previous;
    if (!sig.ok()) {
      // A failed signing keeps what was there, never an empty signature.
      machinery::util::runtime::HandleError(sig.status());
    } else {
      value = *sig;
    }
    if (value != previous) need_update = true;
    // What is left in `old` after the loop belongs to tokens that no longer sign.
    if (it != old.end()) old.erase(it);
    // When the first signing of a token fails, the value is empty and no key is added.
    if (!value.empty()) cm.Data[prefix + id] = value;
  }
  // Equal inputs give equal HMACs, so the event caused by our own write leads to a pass that stops
  // here; otherwise each write would bring on the next. Leftovers in `old` force a write even if
  // no value changed, since they were already taken out of the copy.
  if (old.empty() && !need_update) return;
  UpdateConfigMap(cm);
}

}  // namespace unicorv::pkg::controller::bootstrap
