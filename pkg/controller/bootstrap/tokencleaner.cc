/*
 * Finds expired secrets in an informer-fed cache by two routes that meet in EvalSecret: the
 * informer's add and update events, and a repeated sweep over the whole store. New wires the
 * informer, its store and the deleter together; Run then drives both routes until its stop token
 * fires. No outcome is remembered between calls, so a secret whose delete failed is met again by a
 * later sweep while it stays cached.
 */
#include "pkg/controller/bootstrap/tokencleaner.h"

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "client/listers/lister.h"
#include "client/tools/cache/listwatch.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/rate_limiter_metric.h"

namespace unicorv::pkg::controller::bootstrap {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;

class ClientsetDeleter final : public SecretDeleter {
 public:
  explicit ClientsetDeleter(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error Delete(const std::string& ns, const std::string& name, const std::string& uid) override {
    // Null options send no precondition, so the delete takes whatever secret holds the name. With
    // a UID, a secret recreated under the same name is spared.
    if (uid.empty()) return cs_->CoreV1()->Secrets(ns).Delete(name, nullptr);
    metav1::DeleteOptions o;
    o.Preconditions = metav1::Preconditions{uid};
    return cs_->CoreV1()->Secrets(ns).Delete(name, &o);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

TokenCleanerOptions DefaultTokenCleanerOptions() {
  return {.TokenSecretNamespace = "corv-system", .SecretResync = base::clock::Duration{0}};
}

TokenCleaner::TokenCleaner(std::shared_ptr<cache::Store> secrets, std::shared_ptr<SecretDeleter> deleter,
                           base::clock::Clock* clock)
    : secrets_(std::move(secrets)),
      deleter_(std::move(deleter)),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {}

std::shared_ptr<TokenCleaner> TokenCleaner::New(std::shared_ptr<client::corvane::Clientset> client,
                                                TokenCleanerOptions options) {
  RegisterRateLimiterMetric("token_cleaner", client.get());
  auto lw = cache::NewListWatchFromClient(client->CoreV1()->RESTClient(), "secrets", options.TokenSecretNamespace,
                                          machinery::fields::Selector::HasTerm("type", kSecretTypeBootstrapToken));
  // The handlers must exist before the cleaner, whose store comes out of NewInformer. The holder
  // closes that loop: until it is filled below, events do nothing. It is weak because the cleaner
  // owns the informer and would otherwise be kept alive by its own handlers.
  auto holder = std::make_shared<std::weak_ptr<TokenCleaner>>();
  auto handler = std::make_shared<cache::ResourceEventHandlerFuncs>();
  handler->AddFunc = [holder](const cache::Item& o) {
    if (auto self = holder->lock()) self->EvalSecret(o);
  };
  handler->UpdateFunc = [holder](const cache::Item&, const cache::Item& n) {
    if (auto self = holder->lock()) self->EvalSecret(n);
  };
  auto inf = cache::NewInformer(lw, machinery::reflect::TypeOf<v1::Secret>(), options.SecretResync, handler);
  auto c = std::make_shared<TokenCleaner>(inf.store, std::make_shared<ClientsetDeleter>(client));
  c->informer_ = std::move(inf.controller);
  *holder = c;
  return c;
}

void TokenCleaner::Run(std::stop_token stop) {
  // The informer watches Run's own token. The jthread joins when it is destroyed, so Run returns
  // only after the informer has stopped using this object.
  std::jthread informer([this, stop] { (void)informer_->Run(stop); });
  // The first sweep at once, whether or not the informer has listed yet.
  do {
    EvalSecrets();
  } while (base::SleepFor(stop, std::chrono::seconds(10)));
}

void TokenCleaner::EvalSecrets() {
  for (const auto& item : secrets_->List()) EvalSecret(item);
}

void TokenCleaner::EvalSecret(const cache::Item& obj) {
  const auto* ref = obj.object_ref();
  auto s = ref ? client::listers::As<v1::Secret>(*ref) : nullptr;
  if (!s || !IsSecretExpired(*s, *clock_)) return;
  UNICORV_V(3)("Deleting expired secret {}/{}", s->ObjectMeta.Namespace, s->ObjectMeta.Name);
  Error err = deleter_->Delete(s->ObjectMeta.Namespace, s->ObjectMeta.Name, s->ObjectMeta.UID);
  // A conflict or a missing secret means the one seen here is already replaced or gone, for
  // instance when an event and a sweep both delete it.
  if (err && !apierrors::IsConflict(err) && !apierrors::IsNotFound(err)) {
    UNICORV_V(3)("Error deleting Secret: {}", err.Text());
  }
}

}  // namespace unicorv::pkg::controller::bootstrap
