/*
 * Gives registry logins for an Azure subscription by listing its container registries and filing
 * the service principal's id and secret under each login server. Enabled reads the configuration,
 * makes the principal's token and stores both with a client as one SignedIn. Provide works from
 * that object, so it returns nothing until an Enabled has succeeded. The bearer token is used only
 * for the listing; the entries carry the client id and secret themselves.
 */
#include "pkg/credentialprovider/azure/azure.h"

#include <rapidjson/document.h>

#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/file.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/azureauth/config.h"
#include "pkg/cloudprovider/azureauth/token.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/credentialprovider/fetch.h"

namespace unicorv::pkg::credentialprovider::azure {
namespace {

namespace azureauth = cloudprovider::azureauth;

constexpr char kPlaceholderEmail[] = "name@contoso.com";
constexpr char kRegistriesAPIVersion[] = "2017-10-01";

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// A missing member, a null one and a member of something that is no object all read as null. The
// reference points into `o` or to a static null, so it must not be used after the document is
// gone.
const rapidjson::Value& Member(const rapidjson::Value& o, const char* k) {
  static const rapidjson::Value null;
  if (!o.IsObject()) return null;
  auto it = o.FindMember(k);
  return it == o.MemberEnd() ? null : it->value;
}

// A text member: absent or null is none; another type spoils the page.
base::Result<std::optional<std::string>> Text(const rapidjson::Value& v, const char* what) {
  if (v.IsNull()) return std::optional<std::string>();
  if (!v.IsString()) return base::InvalidArgument(fmt::format("{} is not a string", base::strings::Quote(what)));
  return std::optional<std::string>(std::string(v.GetString(), v.GetStringLength()));
}

// The login servers of one page of the registry listing, and the next
// page's address. A member of another type than the API's spoils the whole
// page, as it would a typed decoder; null members are absent, and a registry
// without a login server is passed over.
base::Result<std::vector<std::string>> DecodePage(const rapidjson::Value& page, std::string* next) {
  // The address is handed out before the rest of the page is checked, so *next may have changed
  // even when an error is returned.
  UNICORV_ASSIGN_OR_RETURN(auto link, Text(Member(page, "nextLink"), "nextLink"));
  *next = link.value_or("");
  std::vector<std::string> out;
  const rapidjson::Value& value = Member(page, "value");
  if (value.IsNull()) return out;
  if (!value.IsArray()) return base::InvalidArgument("\"value\" is not a list");
  for (const auto& reg : value.GetArray()) {
    if (reg.IsNull()) continue;
    if (!reg.IsObject()) return base::InvalidArgument("a registry is not an object");
    const rapidjson::Value& props = Member(reg, "properties");
    if (props.IsNull()) continue;
    if (!props.IsObject()) return base::InvalidArgument("a registry's \"properties\" is not an object");
    UNICORV_ASSIGN_OR_RETURN(auto server, Text(Member(props, "loginServer"), "loginServer"));
    if (server) out.push_back(*std::move(server));
  }
  return out;
}

// What Enabled made: the configuration, the principal's token and the
// registry client.
struct SignedIn {
  // The client reads config.CAFile from the member, as the parameter has been moved from by then;
  // config must therefore stay declared ahead of client.
  SignedIn(azureauth::Config c, std::shared_ptr<azureauth::ServicePrincipalToken> t)
      : config(std::move(c)), token(std::move(t)), client(cloudprovider::ProxiedClientOptionsFor(config.CAFile)) {}
  const azureauth::Config config;
  std::string resource_manager;  // "https://host/"
  const std::shared_ptr<azureauth::ServicePrincipalToken> token;
  base::http::Client client;
};

class AcrProvider : public DockerConfigProvider {
 public:
  explicit AcrProvider(Settings s) : s_(std::move(s)) {}
  std::string TypeName() const override { return "acrProvider"; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }

  // May be called again: a success reads the file anew and replaces the earlier sign-in, while a
  // failure leaves the earlier one in use.
  bool Enabled() override {
    if (s_.config_file.empty()) {
      UNICORV_V(5)("Azure config unspecified, disabling");
      return false;
    }
    auto text = base::ReadFile(s_.config_file);
    if (!text.ok()) {
      base::LogError("Failed to load config from file: {}", s_.config_file);
      return false;
    }
    auto parsed = LoadConfig(*text);
    if (!parsed.ok()) {
      base::LogError("Failed to load config from file: {}", s_.config_file);
      return false;
    }
    auto& [config, env] = *parsed;
    auto token = azureauth::GetServicePrincipalToken(config, env, {s_.clock, s_.request_timeout, /*proxied=*/true});
    if (!token.ok()) {
      base::LogError("Failed to create service principal token: {}", token.status().message());
      return false;
    }
    auto made = std::make_shared<SignedIn>(config, std::move(*token));
    const std::string& rm = config.ResourceManagerEndpoint;
    // LoadConfig has already put a non-empty setting into the config, so the order is the setting,
    // then the parsed configuration, then the environment's endpoint.
    made->resource_manager = WithSlash(rm.empty() ? env.ResourceManagerEndpoint : rm);
    // Locked only for the swap, after the file has been read and the token made, so a running
    // Provide is not held up by that work.
    base::MutexLock l(mu_);
    signed_in_ = std::move(made);
    return true;
  }

  DockerConfig Provide() override {
    DockerConfig cfg;
    std::shared_ptr<SignedIn> in;
    {
      // The copied pointer keeps this sign-in alive for the whole listing, even if Enabled
      // replaces it meanwhile, and the lock is released before any request.
      base::MutexLock l(mu_);
      in = signed_in_;
    }
    if (!in) return cfg;
    // Fetched once and used for each page of this listing.
    auto token = in->token->Token();
    if (!token.ok()) {
      base::LogError("Failed to list registries: {}", token.status().message());
      return cfg;
    }
    // The subscription id is escaped as a single path segment, so a character such as '/' in it
    // cannot alter the path.
    std::string url = fmt::format("{}subscriptions/{}/providers/Microsoft.ContainerRegistry/registries?api-version={}",
                                  in->resource_manager, base::strings::PathEscape(in->config.SubscriptionID),
                                  kRegistriesAPIVersion);
    // Page by page along "nextLink"; the token goes only to the resource
    // manager itself, and the registries of the pages read are kept.
    std::set<std::string> seen;
    for (int page = 0; !url.empty(); ++page) {
      // The set catches a page that links back to an earlier one, and the count stops a listing
      // that keeps giving new addresses. Counting starts at 0, so at most kMaxListPages pages are
      // requested.
      if (page == kMaxListPages || !seen.insert(url).second) {
        base::LogError("Failed to list registries: more than {} pages, or a page listed twice", kMaxListPages);
        break;
      }
      // From the second page on the address comes out of an answer, so it has to be checked before
      // the Authorization header is attached and sent.
      if (!SameOrigin(in->resource_manager, url)) {
        base::LogError("Failed to list registries: the next page lies outside the resource manager");
        break;
      }
      base::http::Request req{base::http::bh::verb::get, "/", 11};
      req.set(base::http::bh::field::authorization, "Bearer " + *token);
      auto body = FetchOk(in->client, url, std::move(req), s_.request_timeout);
      rapidjson::Document doc;
      if (body.ok()) doc.Parse(body->data(), body->size());
      if (!body.ok() || doc.HasParseError() || !doc.IsObject()) {
        base::LogError("Failed to list registries: {}",
                       body.ok() ? "the answer is not a JSON object" : body.status().message());
        break;
      }
      // Writes the next page's address into url; a last page without "nextLink" leaves it empty,
      // which ends the loop.
      auto servers = DecodePage(doc, &url);
      if (!servers.ok()) {
        base::LogError("Failed to list registries: {}", servers.status().message());
        break;
      }
      for (const std::string& server : *servers) {
        UNICORV_V(4)("Adding Azure Container Registry docker credential for {}", server);
        // Each registry gets the same principal, so a server that is listed twice just overwrites
        // its entry with an equal one.
        cfg[server] =
            DockerConfigEntry{in->config.AADClientID, in->config.AADClientSecret, kPlaceholderEmail, nullptr};
      }
    }
    return cfg;
  }

 private:
  // The Azure cloud configuration, with the endpoints the settings override.
  base::Result<std::pair<azureauth::Config, azureauth::Environment>> LoadConfig(std::string_view text) const {
    auto parsed = azureauth::ParseConfig(text);
    if (!parsed.ok()) {
      base::LogError("Failed to load azure credential file: {}", parsed.status().message());
      return parsed.status();
    }
    // An empty setting leaves the parsed endpoint as it is.
    if (!s_.active_directory_endpoint.empty()) parsed->first.ActiveDirectoryEndpoint = s_.active_directory_endpoint;
    if (!s_.resource_manager_endpoint.empty()) parsed->first.ResourceManagerEndpoint = s_.resource_manager_endpoint;
    return parsed;
  }

  const Settings s_;
  // Replaced whole by a later Enabled while a listing may still use the old.
  base::Mutex mu_;
  std::shared_ptr<SignedIn> signed_in_ GUARDED_BY(mu_);
};

}  // namespace

ProviderPtr NewAcrProvider(const Settings& s) { return std::make_shared<AcrProvider>(s); }

base::Status Register(ProviderRegistry& registry, const Settings& s) {
  // The listing costs a request per page, so its result is kept for a minute; a new registry may
  // go unnoticed for that long.
  return registry.Register(
      "azure", std::make_shared<CachingDockerConfigProvider>(NewAcrProvider(s), std::chrono::minutes(1), s.clock));
}

}  // namespace unicorv::pkg::credentialprovider::azure
