#include "pkg/credentialprovider/azure/azure.h"

#include <rapidjson/document.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <set>

#include "base/file.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/credentialprovider/fetch.h"

namespace unicorv::pkg::credentialprovider::azure {
namespace {

constexpr char kPlaceholderEmail[] = "name@contoso.com";
constexpr char kRegistriesAPIVersion[] = "2017-10-01";

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

class AcrProvider : public DockerConfigProvider {
 public:
  explicit AcrProvider(Settings s) : s_(std::move(s)) {}
  std::string TypeName() const override { return "acrProvider"; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }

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
    auto cfg = ParseConfig(*text);
    base::Result<Environment> env = cfg.ok() ? EnvironmentFromName(cfg->cloud) : cfg.status();
    if (!env.ok()) {
      base::LogError("Failed to load azure credential file: {}", env.status().message());
      base::LogError("Failed to load config from file: {}", s_.config_file);
      return false;
    }
    if (cfg->tenant_id.empty() || cfg->aad_client_id.empty() || cfg->aad_client_secret.empty()) {
      base::LogError("Failed to create service principal token: {}",
                     "the configuration names no tenant, client or client secret");
      return false;
    }
    config_ = *cfg;
    env_ = *env;
    if (!s_.active_directory_endpoint.empty()) env_.active_directory_endpoint = WithSlash(s_.active_directory_endpoint);
    if (!s_.resource_manager_endpoint.empty()) env_.resource_manager_endpoint = WithSlash(s_.resource_manager_endpoint);
    return true;
  }

  DockerConfig Provide() override {
    DockerConfig cfg;
    if (config_.aad_client_id.empty()) return cfg;
    auto token = Token();
    if (!token.ok()) {
      base::LogError("Failed to list registries: {}", token.status().message());
      return cfg;
    }
    std::string url = fmt::format("{}subscriptions/{}/providers/Microsoft.ContainerRegistry/registries?api-version={}",
                                  env_.resource_manager_endpoint, base::strings::PathEscape(config_.subscription_id),
                                  kRegistriesAPIVersion);
    // Page by page along "nextLink"; the token goes only to the resource
    // manager itself, and the registries of the pages read are kept.
    std::set<std::string> seen;
    for (int page = 0; !url.empty(); ++page) {
      if (page == kMaxListPages || !seen.insert(url).second) {
        base::LogError("Failed to list registries: more than {} pages, or a page listed twice", kMaxListPages);
        break;
      }
      if (!SameOrigin(env_.resource_manager_endpoint, url)) {
        base::LogError("Failed to list registries: the next page lies outside the resource manager");
        break;
      }
      base::http::Request req{base::http::bh::verb::get, "/", 11};
      req.set(base::http::bh::field::authorization, "Bearer " + *token);
      auto body = FetchOk(client_, url, std::move(req), s_.request_timeout);
      rapidjson::Document doc;
      if (body.ok()) doc.Parse(body->data(), body->size());
      if (!body.ok() || doc.HasParseError() || !doc.IsObject()) {
        base::LogError("Failed to list registries: {}",
                       body.ok() ? "the answer is not a JSON object" : body.status().message());
        break;
      }
      url.clear();
      if (auto next = doc.FindMember("nextLink"); next != doc.MemberEnd() && next->value.IsString()) {
        url = next->value.GetString();
      }
      auto value = doc.FindMember("value");
      if (value == doc.MemberEnd() || !value->value.IsArray()) continue;
      for (const auto& reg : value->value.GetArray()) {
        if (!reg.IsObject() || !reg.HasMember("properties") || !reg["properties"].IsObject()) continue;
        const auto& props = reg["properties"];
        if (!props.HasMember("loginServer") || !props["loginServer"].IsString()) continue;
        std::string server = props["loginServer"].GetString();
        UNICORV_V(4)("Adding Azure Container Registry docker credential for {}", server);
        cfg[server] = DockerConfigEntry{config_.aad_client_id, config_.aad_client_secret, kPlaceholderEmail, nullptr};
      }
    }
    return cfg;
  }

 private:
  base::clock::Clock* Clock() const { return s_.clock ? s_.clock : &base::clock::RealClock::Get(); }

  // The principal's access token for the resource manager, fetched again
  // a minute before it expires.
  base::Result<std::string> Token() {
    if (!token_.empty() && Clock()->Now() + std::chrono::minutes(1) < token_expiry_) return token_;
    std::string form = "grant_type=client_credentials&client_id=" + base::strings::QueryEscape(config_.aad_client_id) +
                       "&client_secret=" + base::strings::QueryEscape(config_.aad_client_secret) +
                       "&resource=" + base::strings::QueryEscape(env_.resource_manager_endpoint);
    std::string url = fmt::format("{}{}/oauth2/token", env_.active_directory_endpoint,
                                  base::strings::PathEscape(config_.tenant_id));
    UNICORV_ASSIGN_OR_RETURN(std::string body, FetchOk(client_, url, FormPost(form), s_.request_timeout));
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("access_token") || !doc["access_token"].IsString()) {
      return base::InvalidArgument("the token answer holds no access token");
    }
    int64_t expires_in = 3600;
    if (doc.HasMember("expires_in")) {
      const auto& v = doc["expires_in"];
      if (v.IsInt64()) expires_in = v.GetInt64();
      if (v.IsString()) expires_in = std::atoll(v.GetString());
    }
    token_ = doc["access_token"].GetString();
    token_expiry_ = Clock()->Now() + std::chrono::seconds(expires_in);
    return token_;
  }

  const Settings s_;
  Config config_;
  Environment env_;
  std::string token_;
  base::clock::Time token_expiry_{};
  base::http::Client client_{ProviderClientOptions()};
};

}  // namespace

base::Result<Config> ParseConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::InvalidArgument(fmt::format("the configuration does not parse at line {}", e.mark.line + 1));
  }
  if (!root.IsMap()) return base::InvalidArgument("the configuration is not a map");
  auto get = [&](const char* k) -> std::string {
    auto n = root[k];
    return n && n.IsScalar() ? n.as<std::string>() : "";
  };
  return Config{get("cloud"), get("tenantId"), get("subscriptionId"), get("aadClientId"), get("aadClientSecret")};
}

base::Result<Environment> EnvironmentFromName(const std::string& name) {
  std::string n = base::strings::ToLower(name);
  if (n.empty() || n == "azurepubliccloud") {
    return Environment{"AzurePublicCloud", "https://login.microsoftonline.com/", "https://management.azure.com/"};
  }
  if (n == "azurechinacloud") {
    return Environment{"AzureChinaCloud", "https://login.chinacloudapi.cn/", "https://management.chinacloudapi.cn/"};
  }
  if (n == "azureusgovernmentcloud") {
    return Environment{"AzureUSGovernmentCloud", "https://login.microsoftonline.us/",
                       "https://management.usgovcloudapi.net/"};
  }
  if (n == "azuregermancloud") {
    return Environment{"AzureGermanCloud", "https://login.microsoftonline.de/",
                       "https://management.microsoftazure.de/"};
  }
  return base::InvalidArgument(fmt::format("unknown cloud environment {:?}", name));
}

ProviderPtr NewAcrProvider(const Settings& s) { return std::make_shared<AcrProvider>(s); }

base::Status Register(ProviderRegistry& registry, const Settings& s) {
  return registry.Register(
      "azure", std::make_shared<CachingDockerConfigProvider>(NewAcrProvider(s), std::chrono::minutes(1), s.clock));
}

}  // namespace unicorv::pkg::credentialprovider::azure
