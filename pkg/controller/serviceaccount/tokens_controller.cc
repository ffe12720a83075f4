/*
 * Keeps service accounts and their token secrets in step. Informer events become slash-joined keys
 * on two queues, one for accounts and one for token secrets; the workers parse a key, look the
 * object up and act on what they find. An account key leads to EnsureReferencedToken or
 * DeleteTokens, a secret key to GenerateTokenIfNeeded, DeleteToken or RemoveSecretReference. Both
 * paths read secrets through updated_secrets_, which also takes in those created here, and finish
 * a key with RetryOrForget and then Done. UIDs in the keys tell an object from a later one of the
 * same name.
 */
#include "pkg/controller/serviceaccount/tokens_controller.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "client/tools/cache/controller.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/event_items.h"
#include "pkg/controller/worker_runner.h"
#include "server/registry/rest/names.h"
// Last: it declares pkg::client, which hides ::unicorv::client below pkg.
#include "pkg/client/retry/retry.h"

namespace unicorv::pkg::controller::serviceaccount {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using namespace std::chrono_literals;
using machinery::util::errors::NewAggregate;

// An absent key and an empty value both read as the empty string, which lets SecretUpdateNeeded
// treat them alike as missing.
std::string DataText(const v1::Secret& s, const std::string& key) {
  auto it = s.Data.find(key);
  return it == s.Data.end() ? std::string() : it->second.data;
}

std::string Annotation(const metav1::ObjectMeta& m, const std::string& key) {
  auto it = m.Annotations.find(key);
  return it == m.Annotations.end() ? std::string() : it->second;
}

// Cuts at the first parts - 1 slashes and leaves the rest whole. With 3 parts, "ns/a/u1" gives ns,
// a and u1, and "a/b/c/d" gives a, b and c/d. "ns/a" has too few slashes and gives an empty
// vector, which callers detect by its size.
std::vector<std::string> Split(const std::string& key, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < parts; ++i) {
    auto slash = key.find('/', start);
    if (slash == std::string::npos) return {};
    out.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  out.push_back(key.substr(start));
  return out;
}

// A queue key in the source form of its record, or quoted when it has not
// the record's parts.
std::string QueueKeyText(const std::string& key, bool secret) {
  // The names stand in key order, so part i is printed beside name i, and their count decides how
  // many parts the key is split into.
  static const std::vector<std::string> kAccount{"namespace", "name", "uid"};
  static const std::vector<std::string> kSecret{"namespace", "name", "uid", "saName", "saUID"};
  const auto& names = secret ? kSecret : kAccount;
  auto p = Split(key, names.size());
  if (p.size() != names.size()) return base::strings::Quote(key);
  std::string out = secret ? "secretQueueKey{" : "serviceAccountQueueKey{";
  for (size_t i = 0; i < p.size(); ++i) out += (i ? ", " : "") + names[i] + ":" + base::strings::Quote(p[i]);
  return out + "}";
}

// The type of what an informer handed over, as messages name it.
std::string TypeText(const cache::Item& obj) {
  // Tested first, so that a tombstone carrying an object is named as a tombstone and not by that
  // object's type.
  if (obj.tombstone()) return "cache.DeletedFinalStateUnknown";
  if (obj.explicit_key()) return "cache.ExplicitKey";
  if (const auto* o = obj.object(); o && !o->empty()) return "*v1." + o->type()->name;
  return "<nil>";
}

class ClientsetTokensAPI final : public TokensAPI {
 public:
  explicit ClientsetTokensAPI(std::shared_ptr<::unicorv::client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::ServiceAccount, Error> GetServiceAccount(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->ServiceAccounts(ns).Get(name, {});
  }
  std::pair<v1::ServiceAccount, Error> UpdateServiceAccount(const v1::ServiceAccount& sa) override {
    return cs_->CoreV1()->ServiceAccounts(sa.ObjectMeta.Namespace).Update(sa);
  }
  std::pair<v1::Secret, Error> GetSecret(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->Secrets(ns).Get(name, {});
  }
  std::pair<v1::Secret, Error> CreateSecret(const v1::Secret& s) override {
    return cs_->CoreV1()->Secrets(s.ObjectMeta.Namespace).Create(s);
  }
  std::pair<v1::Secret, Error> UpdateSecret(const v1::Secret& s) override {
    return cs_->CoreV1()->Secrets(s.ObjectMeta.Namespace).Update(s);
  }
  Error DeleteSecret(const std::string& ns, const std::string& name, const std::string& uid) override {
    // An empty UID deletes whatever secret has the name. Otherwise the UID goes along as a
    // precondition, and the server answers with a conflict if the name now belongs to another
    // secret.
    if (uid.empty()) return cs_->CoreV1()->Secrets(ns).Delete(name, nullptr);
    metav1::DeleteOptions o;
    o.Preconditions = metav1::Preconditions{uid};
    return cs_->CoreV1()->Secrets(ns).Delete(name, &o);
  }

 private:
  std::shared_ptr<::unicorv::client::corvane::Clientset> cs_;
};

template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

}  // namespace

// A secret without a UID annotation matches on the account name alone, while one with a UID must
// match exactly, so tokens of a deleted account do not pass for those of its successor. The
// namespace is not compared here; ListTokenSecrets narrows to the account's namespace beforehand.
bool IsServiceAccountToken(const v1::Secret& secret, const v1::ServiceAccount& sa) {
  if (secret.Type != kSecretTypeServiceAccountToken) return false;
  if (Annotation(secret.ObjectMeta, kServiceAccountNameKey) != sa.ObjectMeta.Name) return false;
  const std::string uid = Annotation(secret.ObjectMeta, kServiceAccountUIDKey);
  return uid.empty() || uid == sa.ObjectMeta.UID;
}

// A MaxRetries of 0 stands for the default of 10, so 0 does not switch retries off. The synced
// functions are left empty here and set by New.
TokensController::TokensController(::unicorv::client::listers::core::v1::ServiceAccountLister accounts,
                                   std::shared_ptr<cache::SharedIndexInformer> secret_informer,
                                   TokensControllerOptions options, std::shared_ptr<TokensAPI> api)
    : api_(std::move(api)),
      token_(std::move(options.TokenGenerator)),
      root_ca_(std::move(options.RootCA)),
      max_retries_(options.MaxRetries == 0 ? 10 : options.MaxRetries),
      accounts_(std::move(accounts)),
      updated_secrets_(cache::NewIntegerResourceVersionMutationCache(secret_informer->GetIndexer(),
                                                                     secret_informer->GetIndexer(), 60s, true)),
      sa_queue_(::unicorv::client::util::workqueue::NewNamedRateLimitingQueue(
          ::unicorv::client::util::workqueue::DefaultControllerRateLimiter(), "serviceaccount_tokens_service")),
      secret_queue_(::unicorv::client::util::workqueue::NewNamedRateLimitingQueue(
          ::unicorv::client::util::workqueue::DefaultControllerRateLimiter(), "serviceaccount_tokens_secret")) {}

std::shared_ptr<TokensController> TokensController::New(std::shared_ptr<cache::SharedIndexInformer> sa_informer,
                                                        ::unicorv::client::listers::core::v1::ServiceAccountLister accounts,
                                                        std::shared_ptr<cache::SharedIndexInformer> secret_informer,
                                                        std::shared_ptr<::unicorv::client::corvane::Clientset> client,
                                                        TokensControllerOptions options,
                                                        std::shared_ptr<TokensAPI> api) {
  if (client) RegisterRateLimiterMetric("serviceaccount_controller", client.get());
  // The client may be null only when an api is passed in, since ClientsetTokensAPI dereferences it
  // on its first call.
  if (!api) api = std::make_shared<ClientsetTokensAPI>(client);
  // Read before options is moved into the constructor, after which its content should not be
  // relied on.
  const auto account_resync = options.ServiceAccountResync;
  const auto secret_resync = options.SecretResync;
  auto c = std::make_shared<TokensController>(std::move(accounts), secret_informer, std::move(options),
                                              std::move(api));
  // Weak for the handlers' sake: the controller's synced functions hold the informers, which hold
  // the handlers, so a strong pointer would keep all of them alive for good.
  std::weak_ptr<TokensController> weak = c;
  auto sh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  sh->AddFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->QueueServiceAccountSync(o);
  };
  sh->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    if (auto self = weak.lock()) self->QueueServiceAccountUpdateSync(o, n);
  };
  // Adds and deletes queue the same key. Which of the two it was is settled at sync time, by
  // whether the account is still in the cache.
  sh->DeleteFunc = sh->AddFunc;
  sa_informer->AddEventHandlerWithResyncPeriod(sh, account_resync);
  c->accounts_synced_ = [sa_informer] { return sa_informer->HasSynced(); };

  auto inner = std::make_shared<cache::ResourceEventHandlerFuncs>();
  inner->AddFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->QueueSecretSync(o);
  };
  inner->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    if (auto self = weak.lock()) self->QueueSecretUpdateSync(o, n);
  };
  inner->DeleteFunc = inner->AddFunc;
  // The filter stands before the inner handlers, so secrets of other types do not reach
  // secret_queue_.
  secret_informer->AddEventHandlerWithResyncPeriod(
      std::make_shared<cache::FilteringResourceEventHandler>(&TokensController::IsTokenSecretEvent, inner),
      secret_resync);
  c->secrets_synced_ = [secret_informer] { return secret_informer->HasSynced(); };
  return c;
}

// Shutting the queues down makes a waiting Get return empty, which the sync methods turn into
// false to end their loops.
TokensController::~TokensController() {
  sa_queue_->ShutDown();
  secret_queue_->ShutDown();
}

// An object that is not a secret is reported and then filtered out like a secret of another type,
// so the inner handlers do not see it.
bool TokensController::IsTokenSecretEvent(const cache::Item& obj) {
  std::shared_ptr<const v1::Secret> s;
  if (const auto* ref = obj.object_ref()) s = ::unicorv::client::listers::As<v1::Secret>(*ref);
  if (!s) {
    HandleError(fmt::format("object passed to *serviceaccount.TokensController that is not expected: {}", TypeText(obj)));
    return false;
  }
  return s->Type == kSecretTypeServiceAccountToken;
}

// With the UID in the key, an account deleted and created again under the same name gives two
// keys. The old key then no longer finds its account and leads to token removal, while the new one
// leads to a token of its own.
void TokensController::QueueServiceAccountSync(const cache::Item& obj) {
  const auto* ref = obj.object_ref();
  if (!ref) return;
  auto sa = ::unicorv::client::listers::As<v1::ServiceAccount>(*ref);
  if (!sa) return;
  sa_queue_->Add(sa->ObjectMeta.Namespace + "/" + sa->ObjectMeta.Name + "/" + sa->ObjectMeta.UID);
}

void TokensController::QueueServiceAccountUpdateSync(const cache::Item&, const cache::Item& new_obj) {
  QueueServiceAccountSync(new_obj);
}

void TokensController::QueueSecretSync(const cache::Item& obj) {
  const auto* ref = obj.object_ref();
  if (!ref) return;
  auto s = ::unicorv::client::listers::As<v1::Secret>(*ref);
  if (!s) return;
  // The account's name and UID travel in the key because after a deletion the secret can no longer
  // be read from the cache, and SyncSecret still has to find the account that refers to it.
  // Without a UID annotation the key ends in a slash, as in "ns/s/u2/a/", and still has five
  // parts.
  secret_queue_->Add(s->ObjectMeta.Namespace + "/" + s->ObjectMeta.Name + "/" + s->ObjectMeta.UID + "/" +
                     Annotation(s->ObjectMeta, kServiceAccountNameKey) + "/" +
                     Annotation(s->ObjectMeta, kServiceAccountUIDKey));
}

void TokensController::QueueSecretUpdateSync(const cache::Item&, const cache::Item& new_obj) {
  QueueSecretSync(new_obj);
}

base::Result<TokensController::AccountKey> TokensController::ParseAccountKey(const std::string& key) {
  auto p = Split(key, 3);
  // All three parts are required: "ns/a/" splits well but is refused for its empty UID, because
  // GetAccount would take an empty UID to match any account of that name.
  if (p.size() != 3 || p[0].empty() || p[1].empty() || p[2].empty()) {
    return base::InvalidArgument("invalid serviceaccount key: " + QueueKeyText(key, false));
  }
  return AccountKey{p[0], p[1], p[2]};
}

base::Result<TokensController::SecretKey> TokensController::ParseSecretKey(const std::string& key) {
  auto p = Split(key, 5);
  // The account UID may be empty, the other four parts may not. "ns/s/u2/a/" is accepted, while
  // "ns/s/u2//" is refused, as it comes from a token secret that names no account.
  if (p.size() != 5 || p[0].empty() || p[1].empty() || p[2].empty() || p[3].empty()) {
    return base::InvalidArgument("invalid secret key: " + QueueKeyText(key, true));
  }
  return SecretKey{p[0], p[1], p[2], p[3], p[4]};
}

// Both caches are given as conditions for the start. With an unfilled account cache an existing
// account would look deleted, and SyncServiceAccount would remove its tokens. The loops capture a
// bare this, so the controller has to outlive the run.
std::shared_ptr<StartedWorkers> TokensController::Start(int workers, std::stop_token stop) {
  return StartWorkers({.cache = "tokens",
                       .workers = workers,
                       .synced = {accounts_synced_, secrets_synced_},
                       .loops = {{sa_queue_, [this] { return SyncServiceAccount(); }},
                                 {secret_queue_, [this] { return SyncSecret(); }}},
                       .on_synced = [] { UNICORV_V(5)("Starting workers"); },
                       .on_end = [] { UNICORV_V(1)("Shutting down"); }},
                      stop);
}

void TokensController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

// The count of requeues grows with AddRateLimited and is reset by Forget. With a limit of 10, the
// first try sees 0 and the tenth sees 9, so both requeue; the eleventh sees 10 and gives up.
// Forgetting the key then lets a later event start again from 0.
void TokensController::RetryOrForget(::unicorv::client::util::workqueue::RateLimitingInterface& q, const std::string& key,
                                     bool requeue) {
  if (!requeue) {
    q.Forget(key);
    return;
  }
  if (q.NumRequeues(key) < max_retries_) {
    q.AddRateLimited(key);
    return;
  }
  // Logged before Forget, which would reset the count being printed. The queue's identity tells
  // which form the key has.
  UNICORV_V(4)("retried {} times: {}", q.NumRequeues(key), QueueKeyText(key, &q == secret_queue_.get()));
  q.Forget(key);
}

// A null account without an error means that the wanted one does not exist, which includes an
// account of that name with another UID. An empty uid accepts any account of the name. Callers act
// on that answer by deleting, so real failures have to come back as errors.
std::pair<std::shared_ptr<const v1::ServiceAccount>, Error> TokensController::GetAccount(const std::string& ns,
                                                                                         const std::string& name,
                                                                                         const std::string& uid,
                                                                                         bool fetch) {
  auto [sa, err] = accounts_.ByNamespace(ns).Get(name);
  if (err && !apierrors::IsNotFound(err)) return {nullptr, err};
  if (sa && (uid.empty() || uid == sa->ObjectMeta.UID)) return {sa, {}};
  if (!fetch) return {nullptr, {}};
  // The cache can lag behind a newly created account, so with fetch set the API decides before the
  // account is taken as gone.
  auto [live, live_err] = api_->GetServiceAccount(ns, name);
  if (apierrors::IsNotFound(live_err)) return {nullptr, {}};
  if (live_err) return {nullptr, live_err};
  if (!uid.empty() && uid != live.ObjectMeta.UID) return {nullptr, {}};
  return {std::make_shared<const v1::ServiceAccount>(std::move(live)), {}};
}

// Follows the same contract as GetAccount, but reads updated_secrets_, so a secret created by this
// controller can be found before the informer has it.
std::pair<std::shared_ptr<const v1::Secret>, Error> TokensController::GetSecret(const std::string& ns,
                                                                                const std::string& name,
                                                                                const std::string& uid, bool fetch) {
  auto got = updated_secrets_->GetByKey(ns + "/" + name);
  if (!got.ok()) return {nullptr, Error(got.status())};
  if (got->second) {
    const auto* ref = got->first.object_ref();
    auto s = ref ? ::unicorv::client::listers::As<v1::Secret>(*ref) : nullptr;
    // An entry of another type is an error and not a miss, because SyncSecret would take a miss
    // for a deleted secret and remove the reference to it.
    if (!s) return {nullptr, Error(base::Internal("expected *v1.Secret, got " + got->first.Describe()))};
    if (uid.empty() || uid == s->ObjectMeta.UID) return {s, {}};
  }
  if (!fetch) return {nullptr, {}};
  auto [live, live_err] = api_->GetSecret(ns, name);
  if (apierrors::IsNotFound(live_err)) return {nullptr, {}};
  if (live_err) return {nullptr, live_err};
  if (!uid.empty() && uid != live.ObjectMeta.UID) return {nullptr, {}};
  return {std::make_shared<const v1::Secret>(std::move(live)), {}};
}

// The namespace index narrows the search, and IsServiceAccountToken then picks by type, account
// name and UID. Entries that are not secrets are skipped.
std::pair<std::vector<std::shared_ptr<const v1::Secret>>, Error> TokensController::ListTokenSecrets(
    const v1::ServiceAccount& sa) {
  auto items = updated_secrets_->ByIndex(cache::kNamespaceIndex, sa.ObjectMeta.Namespace);
  if (!items.ok()) return {{}, Error(items.status())};
  std::vector<std::shared_ptr<const v1::Secret>> out;
  for (const auto& item : *items) {
    const auto* ref = item.object_ref();
    auto s = ref ? ::unicorv::client::listers::As<v1::Secret>(*ref) : nullptr;
    if (s && IsServiceAccountToken(*s, sa)) out.push_back(std::move(s));
  }
  return {std::move(out), {}};
}

std::set<std::string> TokensController::GetSecretReferences(const v1::ServiceAccount& sa) {
  std::set<std::string> names;
  for (const auto& r : sa.Secrets) names.insert(r.Name);
  return names;
}

// Needs both halves: a token secret that exists and its name in the account's list. With the list
// {x, y} and the token secrets {y, z} the answer is true through y; with {z} alone it is false, as
// x and y are dangling references and z is not referred to.
std::pair<bool, Error> TokensController::HasReferencedToken(const v1::ServiceAccount& sa) {
  if (sa.Secrets.empty()) return {false, {}};
  auto [tokens, err] = ListTokenSecrets(sa);
  if (err) return {false, err};
  const std::set<std::string> referenced = GetSecretReferences(sa);
  for (const auto& t : tokens) {
    if (referenced.contains(t->ObjectMeta.Name)) return {true, {}};
  }
  return {false, {}};
}

bool TokensController::SyncServiceAccount() {
  auto item = sa_queue_->Get();
  if (!item) return false;
  bool retry = false;
  // Wrapped in a lambda so that its early returns still reach RetryOrForget and Done below.
  // Without Done the queue would not hand this key out again.
  [&] {
    auto key = ParseAccountKey(*item);
    if (!key.ok()) {
      base::LogError("{}", key.status().message());
      // Leaves retry false, since a malformed key would fail the same way each time.
      return;
    }
    // No live read here: the key came from the account informer, so its cache is taken as the
    // answer.
    auto [sa, err] = GetAccount(key->ns, key->name, key->uid, false);
    if (err) {
      base::LogError("{}", err.Text());
      retry = true;
      return;
    }
    if (!sa) {
      UNICORV_V(4)("syncServiceAccount({}/{}), service account deleted, removing tokens", key->ns, key->name);
      // Fills just the three fields by which ListTokenSecrets and IsServiceAccountToken find the
      // tokens; the real account is no longer at hand.
      v1::ServiceAccount gone;
      gone.ObjectMeta.Namespace = key->ns;
      gone.ObjectMeta.Name = key->name;
      gone.ObjectMeta.UID = key->uid;
      auto [r, del_err] = DeleteTokens(gone);
      retry = r;
      if (del_err) base::LogError("error deleting serviceaccount tokens for {}/{}: {}", key->ns, key->name, del_err.Text());
      return;
    }
    auto [r, ens_err] = EnsureReferencedToken(*sa);
    retry = r;
    if (ens_err) base::LogError("error synchronizing serviceaccount {}/{}: {}", key->ns, key->name, ens_err.Text());
  }();
  RetryOrForget(*sa_queue_, *item, retry);
  sa_queue_->Done(*item);
  return true;
}

// Returns whether to retry, along with the error to log. The two are independent: a stale cache
// asks for a retry without any error.
std::pair<bool, Error> TokensController::EnsureReferencedToken(const v1::ServiceAccount& sa) {
  auto [has, has_err] = HasReferencedToken(sa);
  if (has_err) return {false, has_err};
  if (has) return {false, {}};
  auto [live, live_err] = api_->GetServiceAccount(sa.ObjectMeta.Namespace, sa.ObjectMeta.Name);
  if (live_err) return {true, live_err};
  // A differing version means that the cached account is not the current one, which may already
  // refer to a token. Creating one from the old view could leave the account with two, so the key
  // waits for the cache to catch up.
  if (live.ObjectMeta.ResourceVersion != sa.ObjectMeta.ResourceVersion) {
    UNICORV_V(4)("liveServiceAccount.ResourceVersion ({}) does not match cache ({}), retrying",
                 live.ObjectMeta.ResourceVersion, sa.ObjectMeta.ResourceVersion);
    return {true, {}};
  }
  v1::Secret secret;
  secret.ObjectMeta.Name = ::unicorv::server::registry::rest::SimpleNameGenerator().GenerateName(sa.ObjectMeta.Name + "-token-");
  secret.ObjectMeta.Namespace = sa.ObjectMeta.Namespace;
  secret.ObjectMeta.Annotations = {{kServiceAccountNameKey, sa.ObjectMeta.Name},
                                   {kServiceAccountUIDKey, sa.ObjectMeta.UID}};
  secret.Type = kSecretTypeServiceAccountToken;
  // The name, namespace and annotations are set before this call because the generator is given
  // the secret along with the account. A failure here leaves nothing to undo, as nothing has been
  // stored yet.
  auto token = token_->GenerateToken(sa, secret);
  if (!token.ok()) return {true, Error(token.status())};
  secret.Data[kServiceAccountTokenKey] = v1::Bytes(*token);
  secret.Data[kNamespaceKey] = v1::Bytes(sa.ObjectMeta.Namespace);
  // Without a configured root CA the entry is left out altogether, and SecretUpdateNeeded does not
  // ask for it either.
  if (!root_ca_.empty()) secret.Data[kRootCAKey] = v1::Bytes(root_ca_);
  // The secret is stored before the account refers to it, so the account does not name a secret
  // that has yet to be created.
  auto create_result = api_->CreateSecret(secret);
  if (create_result.second) return {true, create_result.second};
  const v1::Secret created = std::move(create_result.first);
  // Seen by the next sync even before the informer delivers it.
  updated_secrets_->Mutation(Ref(created));

  // Set once the account's update has succeeded. The other ways out of the loop leave it false,
  // even those that return no error, and so lead to the cleanup below.
  bool added = false;
  bool first = true;
  std::optional<v1::ServiceAccount> current = live;
  // The first round uses the account read above; a round after a conflict reads it again, because
  // updating with the old version would conflict once more.
  Error err = pkg::client::retry::RetryOnConflict(pkg::client::retry::kDefaultRetry, [&]() -> Error {
    if (!first) {
      auto [fresh, get_err] = api_->GetServiceAccount(sa.ObjectMeta.Namespace, sa.ObjectMeta.Name);
      if (get_err) return get_err;
      // The name now belongs to another account, to which this token must not be added. Returning
      // no error ends the loop, and the new secret is deleted.
      if (fresh.ObjectMeta.UID != sa.ObjectMeta.UID) return {};
      auto [has_now, h_err] = HasReferencedToken(fresh);
      // If the account has gained a referenced token in the meantime, the one made here is surplus
      // and is removed again.
      if (h_err || has_now) return {};
      current = std::move(fresh);
    }
    first = false;
    v1::ServiceAccount next = *current;
    current.reset();
    v1::ObjectReference ref;
    ref.Name = created.ObjectMeta.Name;
    next.Secrets.push_back(std::move(ref));
    auto [updated, up_err] = api_->UpdateServiceAccount(next);
    if (up_err) return up_err;
    added = true;
    return {};
  });
  // A secret that no account refers to would not count in HasReferencedToken, and a later sync
  // would create one more beside it. The UID limits the deletion to the secret created here.
  if (!added) {
    UNICORV_V(2)("deleting secret {}/{} because reference couldn't be added ({})", created.ObjectMeta.Namespace,
                 created.ObjectMeta.Name, err.Text());
    if (Error d = api_->DeleteSecret(created.ObjectMeta.Namespace, created.ObjectMeta.Name, created.ObjectMeta.UID)) {
      base::LogError("{}", d.Text());
    }
  }
  if (err) {
    // The account has changed or gone since it was read. Its own informer event queues it again,
    // so this key need not be retried.
    if (apierrors::IsConflict(err) || apierrors::IsNotFound(err)) return {false, {}};
    return {true, err};
  }
  return {false, {}};
}

// Goes on after a failure so that one token does not hold up the rest. If the second of three
// cannot be deleted, the first and third are still removed, and the retry lists what is left.
std::pair<bool, Error> TokensController::DeleteTokens(const v1::ServiceAccount& sa) {
  auto [tokens, err] = ListTokenSecrets(sa);
  if (err) return {false, err};
  bool retry = false;
  std::vector<Error> errs;
  for (const auto& t : tokens) {
    auto [r, e] = DeleteToken(t->ObjectMeta.Namespace, t->ObjectMeta.Name, t->ObjectMeta.UID);
    retry = retry || r;
    if (e) errs.push_back(e);
  }
  return {retry, NewAggregate(errs)};
}

std::pair<bool, Error> TokensController::DeleteToken(const std::string& ns, const std::string& name,
                                                     const std::string& uid) {
  Error err = api_->DeleteSecret(ns, name, uid);
  // NotFound means that the secret is already gone, and a conflict that the UID precondition
  // failed because another secret has the name. In both cases the token meant here no longer
  // exists.
  if (!err || apierrors::IsNotFound(err) || apierrors::IsConflict(err)) return {false, {}};
  return {true, err};
}

// A missing secret leads to removing the account's reference to it, a missing account to deleting
// the secret, and if both exist the secret's missing data is filled in.
bool TokensController::SyncSecret() {
  auto item = secret_queue_->Get();
  if (!item) return false;
  bool retry = false;
  [&] {
    auto key = ParseSecretKey(*item);
    if (!key.ok()) {
      base::LogError("{}", key.status().message());
      return;
    }
    auto [secret, err] = GetSecret(key->ns, key->name, key->uid, false);
    if (err) {
      base::LogError("{}", err.Text());
      retry = true;
      return;
    }
    if (!secret) {
      auto [sa, sa_err] = GetAccount(key->ns, key->sa_name, key->sa_uid, false);
      // If the cache no longer has the account, there is no reference left to remove, and the API
      // calls are spared.
      if (sa_err || !sa) return;
      // Conflicts are retried with a pause each time, never in a tight loop.
      const machinery::util::wait::Backoff backoff{100ms, 1.0, 1.0, 10};
      // The attempts are made here and not through the queue: retry stays false, so an error that
      // remains is logged and the key is forgotten.
      Error rm = pkg::client::retry::RetryOnConflict(
          backoff, [&] { return RemoveSecretReference(key->ns, key->sa_name, key->sa_uid, key->name); });
      if (rm) base::LogError("{}", rm.Text());
      return;
    }
    // Fetches live on a cache miss, because a miss leads to deletion. A secret can arrive before
    // its new account does, and trusting the cache alone would delete a valid token.
    auto [sa, sa_err] = GetAccount(key->ns, key->sa_name, key->sa_uid, true);
    if (sa_err) {
      base::LogError("{}", sa_err.Text());
      retry = true;
      return;
    }
    if (!sa) {
      UNICORV_V(4)("syncSecret({}/{}), service account does not exist, deleting token", key->ns, key->name);
      auto [r, del_err] = DeleteToken(key->ns, key->name, key->uid);
      retry = r;
      if (del_err) {
        base::LogError("error deleting serviceaccount token {}/{} for service account {}: {}", key->ns, key->name,
                       key->sa_name, del_err.Text());
      }
      return;
    }
    auto [r, gen_err] = GenerateTokenIfNeeded(*sa, *secret);
    retry = r;
    if (gen_err) {
      base::LogError("error populating serviceaccount token {}/{} for service account {}: {}", key->ns, key->name,
                     key->sa_name, gen_err.Text());
    }
  }();
  RetryOrForget(*secret_queue_, *item, retry);
  secret_queue_->Done(*item);
  return true;
}

// The CA is compared by value, so a changed root CA is written into existing secrets, while a
// namespace or token that is already there is kept whatever it holds. Without a configured root
// CA, a secret that has a token but no namespace yields ns alone.
TokensController::Needs TokensController::SecretUpdateNeeded(const v1::Secret& s) const {
  Needs n;
  n.ca = !root_ca_.empty() && DataText(s, kRootCAKey) != root_ca_;
  n.ns = DataText(s, kNamespaceKey).empty();
  n.token = DataText(s, kServiceAccountTokenKey).empty();
  return n;
}

std::pair<bool, Error> TokensController::GenerateTokenIfNeeded(const v1::ServiceAccount& sa,
                                                               const v1::Secret& cached) {
  // Checked on the cached copy first, so a complete secret costs no API call on each resync.
  if (!SecretUpdateNeeded(cached).any()) return {false, {}};
  auto [live, err] = api_->GetSecret(cached.ObjectMeta.Namespace, cached.ObjectMeta.Name);
  if (err) return {!apierrors::IsNotFound(err), err};
  // The cached copy is out of date. The informer's update for the newer version queues the secret
  // again, so no retry is asked for.
  if (live.ObjectMeta.ResourceVersion != cached.ObjectMeta.ResourceVersion) {
    UNICORV_V(2)("secret {}/{} is not up to date, skipping token population", live.ObjectMeta.Namespace,
                 live.ObjectMeta.Name);
    return {false, {}};
  }
  Needs n = SecretUpdateNeeded(live);
  if (!n.any()) return {false, {}};
  if (n.ca) live.Data[kRootCAKey] = v1::Bytes(root_ca_);
  if (n.ns) live.Data[kNamespaceKey] = v1::Bytes(live.ObjectMeta.Namespace);
  if (n.token) {
    auto token = token_->GenerateToken(sa, live);
    if (!token.ok()) return {false, Error(token.status())};
    live.Data[kServiceAccountTokenKey] = v1::Bytes(*token);
  }
  // Written with each update, so a secret that named its account without a UID gets one here. From
  // then on IsServiceAccountToken matches it to this account alone and not to a successor of the
  // same name.
  live.ObjectMeta.Annotations[kServiceAccountNameKey] = sa.ObjectMeta.Name;
  live.ObjectMeta.Annotations[kServiceAccountUIDKey] = sa.ObjectMeta.UID;
  auto [updated, up_err] = api_->UpdateSecret(live);
  if (up_err) {
    // Another writer has changed or deleted the secret, and that change brings its own event, so
    // this is neither logged nor retried.
    if (apierrors::IsConflict(up_err) || apierrors::IsNotFound(up_err)) return {false, {}};
    return {true, up_err};
  }
  return {false, {}};
}

// Reads the account live because the result is written back. A conflict on the update is returned
// as it is, so that RetryOnConflict in SyncSecret calls this again and the removal is worked out
// on a new copy.
Error TokensController::RemoveSecretReference(const std::string& ns, const std::string& sa_name,
                                              const std::string& sa_uid, const std::string& secret_name) {
  auto [sa, err] = api_->GetServiceAccount(ns, sa_name);
  if (apierrors::IsNotFound(err)) return {};
  if (err) return err;
  // An account of the same name with another UID is not the one the deleted secret belonged to. An
  // empty sa_uid skips the check.
  if (!sa_uid.empty() && sa_uid != sa.ObjectMeta.UID) return {};
  // Without the reference there is nothing to change, and the update is spared.
  if (!GetSecretReferences(sa).contains(secret_name)) return {};
  std::vector<v1::ObjectReference> kept;
  // Drops each entry of that name, not just the first: removing a from {a, x, a} leaves {x}.
  for (const auto& r : sa.Secrets) {
    if (r.Name != secret_name) kept.push_back(r);
  }
  sa.Secrets = std::move(kept);
  auto [updated, up_err] = api_->UpdateServiceAccount(sa);
  if (apierrors::IsNotFound(up_err)) return {};
  return up_err;
}

// Passes no api, so the client must not be null. The secret informer goes in without a lister,
// since secrets are read through the mutation cache built on its indexer.
std::shared_ptr<TokensController> NewTokensController(::unicorv::client::informers::SharedInformerFactory& factory,
                                                      std::shared_ptr<::unicorv::client::corvane::Clientset> client,
                                                      TokensControllerOptions options) {
  auto sa = factory.Core().V1().ServiceAccounts();
  auto secrets = factory.Core().V1().Secrets();
  return TokensController::New(sa.Informer(), sa.Lister(), secrets.Informer(), std::move(client), std::move(options));
}

}  // namespace unicorv::pkg::controller::serviceaccount
