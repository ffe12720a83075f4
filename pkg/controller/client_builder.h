// Where controllers get their API clients, each by a name of its own that
// ends up in its user agent. Every clientset built has its own rate limiter
// from the configuration's QPS and burst.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "client/rest/config.h"
#include "client/tools/cache/listwatch.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/authentication/types.h"

namespace unicorv::pkg::controller {

class ControllerClientBuilder {
 public:
  virtual ~ControllerClientBuilder() = default;
  virtual base::Result<client::rest::Config> Config(const std::string& name) const = 0;
  base::Result<std::shared_ptr<client::corvane::Clientset>> Client(const std::string& name) const;
};

// A copy of one base configuration per name, its user agent
// "<default>/<name>".
class SimpleControllerClientBuilder final : public ControllerClientBuilder {
 public:
  explicit SimpleControllerClientBuilder(client::rest::Config base) : base_(std::move(base)) {}
  base::Result<client::rest::Config> Config(const std::string& name) const override;

 private:
  const client::rest::Config base_;
};

// The API calls of the service-account builder.
class ServiceAccountCredentialsAPI {
 public:
  virtual ~ServiceAccountCredentialsAPI() = default;
  virtual std::pair<api::v1::ServiceAccount, client::rest::Error> GetServiceAccount(const std::string& ns,
                                                                                    const std::string& name) = 0;
  virtual std::pair<api::v1::ServiceAccount, client::rest::Error> CreateServiceAccount(
      const api::v1::ServiceAccount& sa) = 0;
  virtual client::rest::Error GetNamespace(const std::string& name) = 0;
  virtual client::rest::Error CreateNamespace(const std::string& name) = 0;
  // Lists and watches the service-account token secrets of `ns`.
  virtual std::shared_ptr<client::tools::cache::ListerWatcher> TokenSecrets(const std::string& ns) = 0;
  virtual client::rest::Error DeleteSecret(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<apis::authentication::TokenReviewStatus, client::rest::Error> ReviewToken(
      const std::string& token) = 0;
};
std::shared_ptr<ServiceAccountCredentialsAPI> NewServiceAccountCredentialsAPI(
    std::shared_ptr<client::corvane::Clientset> cs);

// The credentials of a service account of each name in one namespace: the
// account is made when missing, and its first token that a TokenReview
// accepts as that very account is used (at most 30 s are waited for one).
// A token whose review fails is never taken; one the review rejects has
// its secret deleted.
class SAControllerClientBuilder final : public ControllerClientBuilder {
 public:
  SAControllerClientBuilder(client::rest::Config base, std::shared_ptr<ServiceAccountCredentialsAPI> api,
                            std::string ns, std::chrono::nanoseconds wait = std::chrono::seconds(30))
      : base_(std::move(base)), api_(std::move(api)), namespace_(std::move(ns)), wait_(wait) {}
  base::Result<client::rest::Config> Config(const std::string& name) const override;

 private:
  base::Result<api::v1::ServiceAccount> GetOrCreateServiceAccount(const std::string& name) const;

  const client::rest::Config base_;
  const std::shared_ptr<ServiceAccountCredentialsAPI> api_;
  const std::string namespace_;
  const std::chrono::nanoseconds wait_;
};

}  // namespace unicorv::pkg::controller
