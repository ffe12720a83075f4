/*
 * Builds the API client configuration for a named controller. The simple builder copies its base
 * configuration and marks the user agent with the name. The service account builder finds or
 * creates an account of that name, then watches the namespace's token secrets until a token review
 * confirms one for that account, and puts that token into a new configuration. Its API calls go
 * through ServiceAccountCredentialsAPI, which ClientsetCredentials carries out with a clientset.
 */
#include "pkg/controller/client_builder.h"

#include <fmt/format.h>

#include "base/log.h"
#include "client/listers/lister.h"
#include "machinery/api/errors/errors.h"
#include "machinery/fields/fields.h"

namespace unicorv::pkg::controller {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace v1 = ::unicorv::pkg::api::v1;
namespace watch = ::unicorv::machinery::watch;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// An absent annotation and an empty one both read as empty, and callers cannot tell them apart.
std::string Annotation(const metav1::ObjectMeta& m, const std::string& key) {
  auto it = m.Annotations.find(key);
  return it == m.Annotations.end() ? std::string() : it->second;
}

class ClientsetCredentials final : public ServiceAccountCredentialsAPI {
 public:
  explicit ClientsetCredentials(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::ServiceAccount, client::rest::Error> GetServiceAccount(const std::string& ns,
                                                                       const std::string& name) override {
    return cs_->CoreV1()->ServiceAccounts(ns).Get(name, {});
  }
  std::pair<v1::ServiceAccount, client::rest::Error> CreateServiceAccount(const v1::ServiceAccount& sa) override {
    return cs_->CoreV1()->ServiceAccounts(sa.ObjectMeta.Namespace).Create(sa);
  }
  client::rest::Error GetNamespace(const std::string& name) override {
    return cs_->CoreV1()->Namespaces().Get(name, {}).second;
  }
  client::rest::Error CreateNamespace(const std::string& name) override {
    v1::Namespace ns;
    ns.ObjectMeta.Name = name;
    return cs_->CoreV1()->Namespaces().Create(ns).second;
  }
  // The field selector leaves other kinds of secret out at the server, but the result still covers
  // the tokens of every account in the namespace; Config picks out its own.
  std::shared_ptr<client::tools::cache::ListerWatcher> TokenSecrets(const std::string& ns) override {
    return client::tools::cache::NewListWatchFromClient(
        cs_->CoreV1()->RESTClient(), "secrets", ns,
        machinery::fields::Selector::HasTerm("type", api::kSecretTypeServiceAccountToken));
  }
  client::rest::Error DeleteSecret(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->Secrets(ns).Delete(name, nullptr);
  }
  // Two results to check in order: the error says whether the review took place, and only without
  // one does the status say anything about the token. A rejected token is not an error but a
  // status with Authenticated false.
  std::pair<apis::authentication::TokenReviewStatus, client::rest::Error> ReviewToken(const std::string& token) override {
    apis::authentication::TokenReview review;
    review.Spec.Token = token;
    auto [out, err] = cs_->AuthenticationV1()->TokenReviews().Create(review);
    return {out.Status, err};
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<ServiceAccountCredentialsAPI> NewServiceAccountCredentialsAPI(
    std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetCredentials>(std::move(cs));
}

base::Result<std::shared_ptr<client::corvane::Clientset>> ControllerClientBuilder::Client(
    const std::string& name) const {
  UNICORV_ASSIGN_OR_RETURN(auto config, Config(name));
  return client::corvane::Clientset::NewForConfig(config);
}

base::Result<client::rest::Config> SimpleControllerClientBuilder::Config(const std::string& name) const {
  client::rest::Config c = base_;
  // Cleared before the name is added, so the agent cannot depend on what base_ carried. The rest
  // of the copy, credentials included, is shared by all controllers of this builder.
  c.UserAgent.clear();
  client::rest::AddUserAgent(c, name);
  return c;
}

// Reads first and creates only on "not found"; any other read error is returned, so a failing
// server does not lead to a write.
base::Result<api::v1::ServiceAccount> SAControllerClientBuilder::GetOrCreateServiceAccount(
    const std::string& name) const {
  auto [sa, err] = api_->GetServiceAccount(namespace_, name);
  if (!err) return sa;
  if (!apierrors::IsNotFound(err)) return err.ToStatus();
  // Any error from the lookup leads to an attempt to create the namespace, and its result is
  // dropped: if the namespace is still unusable, creating the account below fails and reports it.
  if (api_->GetNamespace(namespace_)) (void)api_->CreateNamespace(namespace_);
  v1::ServiceAccount want;
  want.ObjectMeta.Namespace = namespace_;
  want.ObjectMeta.Name = name;
  auto [created, create_err] = api_->CreateServiceAccount(want);
  // Someone else created the account between the read and the create. It is read again because the
  // caller needs the stored object, whose UID is compared with the secrets.
  if (apierrors::IsAlreadyExists(create_err)) {
    auto [again, again_err] = api_->GetServiceAccount(namespace_, name);
    if (again_err) return again_err.ToStatus();
    return again;
  }
  if (create_err) return create_err.ToStatus();
  return created;
}

base::Result<client::rest::Config> SAControllerClientBuilder::Config(const std::string& name) const {
  UNICORV_ASSIGN_OR_RETURN(auto sa, GetOrCreateServiceAccount(name));
  // The name a review must report; for account "job" in namespace "infra" it is
  // system:serviceaccount:infra:job.
  const std::string user = "system:serviceaccount:" + sa.ObjectMeta.Namespace + ":" + sa.ObjectMeta.Name;
  std::optional<client::rest::Config> found;
  // Judges one watch event: true ends the wait with found set, false waits for the next event, and
  // an error status gives up. It holds references to locals of this call, so it must not outlive
  // it.
  watch::ConditionFunc condition = [&](const watch::Event& e) -> base::Result<bool> {
    if (e.type == watch::kDeleted) return false;
    if (e.type == watch::kError) return base::Status(base::Code::kUnknown, "error watching");
    if (e.type != watch::kAdded && e.type != watch::kModified) {
      return base::Status(base::Code::kUnknown, fmt::format("unexpected event type: {}", e.type));
    }
    const v1::Secret* secret = e.object ? e.object->As<v1::Secret>() : nullptr;
    if (!secret) return base::Status(base::Code::kUnknown, fmt::format("unexpected object type: {}", e.object ? e.object->TypeName() : "nil"));
    if (secret->Type != api::kSecretTypeServiceAccountToken ||
        Annotation(secret->ObjectMeta, api::kServiceAccountNameKey) != sa.ObjectMeta.Name) {
      return false;
    }
    const std::string uid = Annotation(secret->ObjectMeta, api::kServiceAccountUIDKey);
    // A different UID marks the token of an earlier account that had the same name. A secret
    // without the annotation is let through and left to the token review.
    if (!uid.empty() && uid != sa.ObjectMeta.UID) return false;
    auto token = secret->Data.find(api::kServiceAccountTokenKey);
    // A secret can appear before its token is filled in; a later modification event brings it here
    // again.
    if (token == secret->Data.end() || token->second.data.empty()) return false;
    // A token counts only when a review says it is this very account.
    auto [status, err] = api_->ReviewToken(token->second.data);
    // A failed review says nothing about the token, so the secret is kept, unlike one whose token
    // was reviewed and rejected.
    if (err) {
      base::LogWarning("error validating API token for {}/{} in secret {}: {}", sa.ObjectMeta.Name,
                       sa.ObjectMeta.Namespace, secret->ObjectMeta.Name, err.Text());
      return false;
    }
    bool valid = status.Authenticated && status.User.Username == user;
    if (!status.Authenticated) {
      base::LogWarning("Token for {}/{} did not authenticate correctly", sa.ObjectMeta.Name, sa.ObjectMeta.Namespace);
    } else if (!valid) {
      base::LogWarning("Token for {}/{} authenticated as unexpected username: {}", sa.ObjectMeta.Name,
                       sa.ObjectMeta.Namespace, status.User.Username);
    }
    if (!valid) {
      base::LogWarning("secret {} contained an invalid API token for {}/{}", secret->ObjectMeta.Name,
                       sa.ObjectMeta.Name, sa.ObjectMeta.Namespace);
      // Removes the rejected secret and goes on waiting for another. One that is already gone
      // counts as deleted, and another failure is only logged, since it does not stop a good token
      // from being found.
      if (auto d = api_->DeleteSecret(secret->ObjectMeta.Namespace, secret->ObjectMeta.Name);
          d && !apierrors::IsNotFound(d)) {
        base::LogWarning("error deleting secret {} containing invalid API token for {}/{}: {}",
                         secret->ObjectMeta.Name, sa.ObjectMeta.Name, sa.ObjectMeta.Namespace, d.Text());
      }
      return false;
    }
    UNICORV_V(4)("Verified credential for {}/{}", sa.ObjectMeta.Name, sa.ObjectMeta.Namespace);
    // Starts empty and takes over the listed fields, so anything else in base_ stays behind, where
    // a plain copy would bring along its other credentials. A field added to the configuration
    // later has to be listed here to take effect.
    client::rest::Config c;
    // The cast limits the assignment to the ContentConfig part; without it the whole of base_
    // would be copied.
    static_cast<client::rest::ContentConfig&>(c) = base_;
    c.Host = base_.Host;
    c.APIPath = base_.APIPath;
    c.Prefix = base_.Prefix;
    c.Insecure = base_.Insecure;
    c.ServerName = base_.ServerName;
    c.CAFile = base_.CAFile;
    c.CAData = base_.CAData;
    c.RateLimiter = base_.RateLimiter;
    c.Transport = base_.Transport;
    c.WrapTransport = base_.WrapTransport;
    c.QPS = base_.QPS;
    c.Burst = base_.Burst;
    c.Timeout = base_.Timeout;
    c.Clock = base_.Clock;
    c.BearerToken = token->second.data;
    client::rest::AddUserAgent(c, user);
    found = std::move(c);
    return true;
  };
  auto lw = api_->TokenSecrets(namespace_);
  auto result = client::tools::cache::ListWatchUntil(wait_, *lw, {condition});
  // A wait can also end without an error and without a token; that is reported as a deadline
  // exceeded, while a real failure keeps its own code and message.
  if (!result.status.ok() || !found) {
    return base::Status(result.status.ok() ? base::Code::kDeadlineExceeded : result.status.code(),
                        "unable to get token for service account: " +
                            (result.status.ok() ? std::string("no valid token") : result.status.message()));
  }
  return *found;
}

}  // namespace unicorv::pkg::controller
