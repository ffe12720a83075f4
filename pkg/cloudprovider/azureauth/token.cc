/*
 * Gets OAuth access tokens for a service principal and caches the current one until shortly before
 * it expires. The factory function picks one credential source from the configuration, works out
 * the token URL, builds the token object and makes it fetch once before handing it out. Later
 * calls return the cached token or repeat the fetch with a newly built request. One mutex covers
 * the HTTP client, the token and its expiry.
 */
#include "pkg/cloudprovider/azureauth/token.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/file.h"
#include "base/http/deadline.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/util/net/url.h"
#include "pkg/cloudprovider/azureauth/client_cert.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/version/version.h"

namespace unicorv::pkg::cloudprovider::azureauth {
namespace {

namespace bh = base::http::bh;
using namespace std::chrono_literals;

// An endpoint without its trailing slashes.
std::string Endpoint(const std::string& url) { return std::string(base::strings::Trim(url, "/")); }

// Chosen once at construction; it decides between a GET to the metadata service and a POST to the
// token endpoint, and which credential the POST carries.
enum class Source { kManagedIdentity, kSecret, kCertificate };

// Holds its own copy of the configuration, so later changes to the caller's Config have no effect.
// A certificate must be passed when the source is kCertificate, because Request() dereferences it
// without a check.
class PrincipalToken final : public ServicePrincipalToken {
 public:
  PrincipalToken(const Config& c, Source source, std::string url, std::string resource,
                 std::optional<ClientCertificate> cert, const TokenSettings& s)
      : cfg_(c), source_(source), url_(std::move(url)), resource_(std::move(resource)), cert_(std::move(cert)),
        clock_(s.clock ? s.clock : &base::clock::RealClock::Get()), timeout_(s.request_timeout),
        client_(s.proxied ? ProxiedClientOptionsFor(c.CAFile) : ClientOptionsFor(c.CAFile)) {}

  // The lock is held through the whole fetch: callers that arrive meanwhile wait, then find the
  // new token in the cache instead of sending requests of their own.
  base::Result<std::string> Token() override {
    base::MutexLock l(mu_);
    // The 30 seconds keep a token from running out while a request that carries it is under way. A
    // token fetched at 0 with a lifetime of 3600 is served until just before 3570; one that lives
    // 30 seconds or less is fetched again on each call.
    if (!token_.empty() && clock_->Now() + 30s < expiry_) return token_;
    UNICORV_ASSIGN_OR_RETURN(auto req, Request());
    req.set(bh::field::user_agent, UserAgent());
    UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, url_, std::move(req), timeout_));
    // Only the status number goes into the error, which keeps the answer's body out of messages
    // and logs.
    if (res.result_int() != 200) {
      return base::Unauthenticated(fmt::format("azure: token request: HTTP {}", res.result_int()));
    }
    auto doc = ParseJson(res.body());
    // A body that is not the expected JSON also ends up here as an empty token, so one check
    // covers both cases.
    std::string token = JsonStr(doc, "access_token");
    if (token.empty()) return base::Unauthenticated("azure: token answer holds no access_token");
    long secs = 3600;
    // A lifetime that is no positive number keeps the default.
    if (auto e = JsonStr(doc, "expires_in"); !e.empty()) {
      long v = 0;
      auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), v);
      // The whole text must be a positive number: "3599" is taken, while "3599s", "0" and "-5"
      // leave 3600 in place.
      if (ec == std::errc() && end == e.data() + e.size() && v > 0) secs = v;
    }
    // Reached only after every check has passed, so a failed fetch leaves the earlier token and
    // expiry as they were and the next call tries again.
    token_ = token;
    expiry_ = clock_->Now() + std::chrono::seconds(secs);
    return token_;
  }

 private:
  // Builds the request without touching the guarded fields. The managed identity form needs no
  // body, as its URL already names the resource.
  base::Result<base::http::Request> Request() const {
    if (source_ == Source::kManagedIdentity) {
      base::http::Request req{bh::verb::get, "/", 11};
      // The Azure metadata service refuses token requests that lack this header.
      req.set("Metadata", "true");
      return req;
    }
    base::http::Request req{bh::verb::post, "/", 11};
    req.set(bh::field::content_type, "application/x-www-form-urlencoded");
    std::string credential;
    if (source_ == Source::kSecret) {
      // Form values are escaped because a secret may contain "&", "+" or "=", which would
      // otherwise split or change the field.
      credential = "&client_secret=" + base::strings::QueryEscape(cfg_.AADClientSecret);
    } else {
      // A fresh assertion each time: each is valid for minutes only.
      UNICORV_ASSIGN_OR_RETURN(auto assertion, ClientAssertion(*cert_, cfg_.AADClientID, url_, clock_->Now()));
      credential = "&client_assertion_type=" +
                   base::strings::QueryEscape("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
                   "&client_assertion=" + base::strings::QueryEscape(assertion);
    }
    req.body() = "grant_type=client_credentials&client_id=" + base::strings::QueryEscape(cfg_.AADClientID) +
                 credential + "&resource=" + base::strings::QueryEscape(resource_);
    return req;
  }

  const Config cfg_;
  const Source source_;
  const std::string url_, resource_;
  const std::optional<ClientCertificate> cert_;
  // Not owned: a clock passed in the settings must outlive this object.
  base::clock::Clock* const clock_;
  const std::chrono::nanoseconds timeout_;
  base::Mutex mu_;
  base::http::Client client_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  base::clock::Time expiry_ GUARDED_BY(mu_);
};

}  // namespace

std::string UserAgent() {
  return fmt::format("{}; corvane-cloudprovider/{}", kBaseUserAgent, version::Get().GitVersion);
}

// Checks the endpoint first, then tries the sources in a fixed order: managed identity, secret,
// certificate. The first that is configured wins, and if its fetch fails, the others are not
// tried.
base::Result<std::shared_ptr<ServicePrincipalToken>> GetServicePrincipalToken(const Config& cfg,
                                                                              const Environment& env,
                                                                              const TokenSettings& settings) {
  const std::string resource = env.ServiceManagementEndpoint;
  // The OAuth configuration stands on the Active Directory endpoint, which
  // must be an absolute URL whatever the credentials.
  const std::string ad =
      Endpoint(cfg.ActiveDirectoryEndpoint.empty() ? env.ActiveDirectoryEndpoint : cfg.ActiveDirectoryEndpoint);
  // An address without a scheme, such as "login.example", is refused here, even when managed
  // identity is used and the endpoint is never contacted.
  if (auto u = machinery::util::net::ParseUrl(ad); !u.ok() || u->scheme.empty() || u->host.empty()) {
    return base::InvalidArgument(fmt::format(
        "creating the OAuth config: {}",
        u.ok() ? fmt::format("the Active Directory endpoint {} is not an absolute URL", base::strings::Quote(ad)) : u.status().message()));
  }
  // The endpoint has lost its trailing slashes, so the joined URL has exactly one slash before the
  // tenant.
  const std::string token_url = ad + "/" + cfg.TenantID + "/oauth2/token";
  std::shared_ptr<PrincipalToken> token;
  if (cfg.UseManagedIdentityExtension) {
    UNICORV_V(2)("azure: using managed identity extension to retrieve access token");
    const std::string url =
        Endpoint(cfg.InstanceMetadataURL.empty() ? kDefaultMetadataURL : cfg.InstanceMetadataURL) +
        "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + base::strings::QueryEscape(resource);
    token = std::make_shared<PrincipalToken>(cfg, Source::kManagedIdentity, url, resource, std::nullopt, settings);
  } else if (!cfg.AADClientSecret.empty()) {
    UNICORV_V(2)("azure: using client_id+client_secret to retrieve access token");
    token = std::make_shared<PrincipalToken>(cfg, Source::kSecret, token_url, resource, std::nullopt, settings);
  } else if (!cfg.AADClientCertPath.empty() && !cfg.AADClientCertPassword.empty()) {
    UNICORV_V(2)("azure: using jwt client_assertion (client_cert+client_private_key) to retrieve access token");
    // Read by descriptor: a stream's read of a directory throws.
    auto data = base::ReadFile(cfg.AADClientCertPath);
    if (!data.ok()) {
      return base::FailedPrecondition(fmt::format("reading the client certificate from file {}: {}",
                                                  cfg.AADClientCertPath, data.status().message()));
    }
    auto cert = DecodePkcs12(*data, cfg.AADClientCertPassword);
    if (!cert.ok()) {
      // Keeps the decoder's code and only adds context to the message.
      return base::Status(cert.status().code(),
                          fmt::format("decoding the client certificate: {}", cert.status().message()));
    }
    token = std::make_shared<PrincipalToken>(cfg, Source::kCertificate, token_url, resource, std::move(*cert),
                                             settings);
  } else {
    // A certificate path without a password also ends here, since both are needed to select that
    // source.
    return base::Unauthenticated(fmt::format("No credentials provided for AAD application {}", cfg.AADClientID));
  }
  // The fetched token stays cached, so the caller's first Token() call normally sends no request.
  UNICORV_RETURN_IF_ERROR(token->Token().status());
  return std::shared_ptr<ServicePrincipalToken>(std::move(token));
}

}  // namespace unicorv::pkg::cloudprovider::azureauth
