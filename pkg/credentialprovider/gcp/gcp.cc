/*
 * Supplies Google registry credentials from a service account key file or from the instance
 * metadata server. A provider is first asked whether it is enabled and then to provide; a failure
 * along the way is logged and becomes "disabled" or an empty config, so it never reaches the
 * caller as an error. The metadata providers share one base class for reachability, URLs, requests
 * and back-off, while the key file provider carries its parsed key from the first step to the
 * second. Register wraps all but the access token provider in caches and files them under fixed
 * names.
 */
#include "pkg/credentialprovider/gcp/gcp.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "base/file.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/credentialprovider/config.h"
#include "pkg/credentialprovider/fetch.h"
#include "pkg/credentialprovider/gcp/jwt.h"

namespace unicorv::pkg::credentialprovider::gcp {
namespace {

// Settings holds a bare pointer, so a clock given by the caller has to outlive the providers and
// caches that use it.
base::clock::Clock* ClockOf(const Settings& s) { return s.clock ? s.clock : &base::clock::RealClock::Get(); }

// Files one identical entry under each registry key. The token takes the place of the password,
// with "_token" as the user name.
DockerConfig TokenConfig(const std::string& token, const std::string& email) {
  DockerConfig cfg;
  for (const auto& k : RegistryKeys()) cfg[k] = DockerConfigEntry{"_token", token, email, nullptr};
  return cfg;
}

// The scopes answer: a JSON list of strings, or nothing at all (one element
// of another kind spoils the whole list).
base::Result<std::vector<std::string>> ParseScopes(std::string_view text) {
  rapidjson::Document doc;
  // The length is passed because a string_view need not end in a NUL.
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    return base::InvalidArgument(fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()),
                                             doc.GetErrorOffset()));
  }
  if (!doc.IsArray()) return base::InvalidArgument("the answer is not a JSON list");
  std::vector<std::string> out;
  for (const auto& v : doc.GetArray()) {
    // out.size() is the index of the offending element, since each one before it was appended: for
    // ["a", 1] the message names element 1.
    if (!v.IsString()) return base::InvalidArgument(fmt::format("element {} is not a string", out.size()));
    out.emplace_back(v.GetString(), v.GetStringLength());
  }
  return out;
}

// The metadata server: asked only on a Google machine or when its address
// was given.
class MetadataProvider : public DockerConfigProvider {
 public:
  explicit MetadataProvider(const Settings& s) : s_(s) {}
  // Answered from the settings or a local file without any request, so a true here does not
  // promise that the server responds.
  bool Enabled() override { return MetadataReachable(); }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }

 protected:
  // A configured address decides by itself; the product name file is then not read.
  bool MetadataReachable() const { return !s_.metadata_url.empty() || OnGCEVM(s_.product_name_file); }
  std::string Url(std::string_view path) const {
    // Joined without a separator, so the path has to begin with "/". The default host name ends in
    // a dot, which makes it fully qualified and keeps DNS search suffixes from being tried.
    return (s_.metadata_url.empty() ? std::string(kDefaultMetadataURL) : s_.metadata_url) + std::string(path);
  }
  base::Result<std::string> Get(std::string_view path) {
    // The metadata server refuses requests that lack this header.
    static const HeaderSet kFlavor{{"Metadata-Flavor", "Google"}};
    return ReadUrl(Url(path), client_, &kFlavor, s_.request_timeout);
  }
  // Tries until the server answers: 100 ms between the first tries,
  // doubling up to 1 min. Nothing once `stop` is requested: each try is
  // bounded by the request time-out, the pause ends with the stop.
  std::optional<std::string> GetWithBackoff(std::string_view path, const char* what, std::stop_token stop) {
    // The pauses run 100 ms, 200 ms, 400 ms and so on to 51.2 s; the next doubling, 102.4 s, is
    // cut to 60 s and stays there.
    base::clock::Duration wait = std::chrono::milliseconds(100);
    while (!stop.stop_requested()) {
      // Any failure is retried, a 404 as much as a refused connection, so the loop ends only with
      // an answer or a stop.
      auto r = Get(path);
      if (r.ok()) return *std::move(r);
      UNICORV_V(2)("{}: {}", what, r.status().message());
      // A false result means that the pause was cut short, so no further request is sent.
      if (!ClockOf(s_)->Sleep(wait, stop)) break;
      wait = std::min<base::clock::Duration>(wait * 2, std::chrono::minutes(1));
    }
    UNICORV_V(2)("{}: stopped while waiting for the metadata server", what);
    return std::nullopt;
  }

  // A copy, so the caller's Settings may change or go away after construction.
  const Settings s_;
  base::http::Client client_{ProviderClientOptions()};
};

class DockerConfigKeyProvider : public MetadataProvider {
 public:
  using MetadataProvider::MetadataProvider;
  std::string TypeName() const override { return "dockerConfigKeyProvider"; }
  DockerConfig Provide() override {
    auto body = Get(std::string(kAttributesPath) + "google-dockercfg");
    // A failed fetch passes its status on in place of a parse result, so both kinds of failure
    // share the one log line below.
    auto cfg = body.ok() ? ReadDockercfgBytes(*body) : base::Result<DockerConfig>(body.status());
    if (cfg.ok()) return *std::move(cfg);
    base::LogError("while reading 'google-dockercfg' metadata: {}", cfg.status().message());
    return {};
  }
};

// Works in two hops: the metadata attribute holds a URL, and the credential file is then read from
// that URL.
class DockerConfigUrlKeyProvider : public MetadataProvider {
 public:
  using MetadataProvider::MetadataProvider;
  std::string TypeName() const override { return "dockerConfigUrlKeyProvider"; }
  DockerConfig Provide() override {
    auto url = Get(std::string(kAttributesPath) + "google-dockercfg-url");
    if (!url.ok()) {
      base::LogError("while reading 'google-dockercfg-url' metadata: {}", url.status().message());
      return {};
    }
    if (url->rfind("http", 0) != 0) {
      base::LogError("Unsupported URL scheme: {}", *url);
      return {};
    }
    // No extra headers here: the metadata flavour header is meant for the metadata server, and
    // this URL may name another host.
    auto cfg = ReadDockerConfigFileFromUrl(*url, client_, nullptr, s_.request_timeout);
    if (cfg.ok()) return *std::move(cfg);
    base::LogError("while reading 'google-dockercfg-url'-specified url: {}, {}", *url, cfg.status().message());
    return {};
  }
};

// Hands out the access token of the default service account. Its check needs answers from the
// server, unlike that of the other metadata providers, which is why it takes a stop.
class ContainerRegistryProvider : public MetadataProvider {
 public:
  using MetadataProvider::MetadataProvider;
  std::string TypeName() const override { return "containerRegistryProvider"; }

  // A default stop_token can never be stopped, so on a reachable machine this form waits until the
  // server answers.
  bool Enabled() override { return EnabledUntil({}); }

  // Goes from the cheapest condition to the dearest: reachability, then the "default" account,
  // then its scopes. Each request is sent only if the step before it held.
  bool EnabledUntil(std::stop_token stop) override {
    if (!MetadataReachable()) return false;
    std::optional<std::string> listed =
        GetWithBackoff(kServiceAccountsPath, "Failed to Get service accounts from gce metadata server", stop);
    if (!listed) return false;
    const std::string& accounts = *listed;
    bool has_default = false;
    for (auto line : base::strings::Split(accounts, '\n')) {
      // The listing has one account a line, each ending in "/". The whole trimmed line is
      // compared, so "my-default/" does not count.
      if (base::strings::TrimSpace(line) == "default/") has_default = true;
    }
    if (!has_default) {
      UNICORV_V(2)("'default' service account does not exist. Found following service accounts: {}", base::strings::Quote(accounts));
      return false;
    }
    std::optional<std::string> fetched =
        GetWithBackoff(std::string(kServiceAccountsPath) + "default/scopes?alt=json",
                       "Failed to Get scopes in default service account from gce metadata server", stop);
    if (!fetched) return false;
    const std::string& scopes_json = *fetched;
    auto scopes = ParseScopes(scopes_json);
    // An answer that arrived but does not parse is final; back-off covers failed requests only.
    if (!scopes.ok()) {
      base::LogError("Failed to unmarshal scopes: {}", scopes.status().message());
      return false;
    }
    for (const auto& scope : *scopes) {
      // Prefixes, so "devstorage.read_only" and "devstorage.read_write" both qualify.
      if (scope.rfind(kStorageScopePrefix, 0) == 0 || scope.rfind(kCloudPlatformScopePrefix, 0) == 0) return true;
    }
    base::LogWarning("Google container registry is disabled, no storage scope is available: {}", scopes_json);
    return false;
  }

  // Makes a single try for each value, without back-off. Token and email are both required: if the
  // second request fails, the token already fetched is dropped.
  DockerConfig Provide() override {
    auto token = Get(std::string(kServiceAccountsPath) + "default/token");
    if (!token.ok()) {
      base::LogError("while reading access token endpoint: {}", token.status().message());
      return {};
    }
    auto email = Get(std::string(kServiceAccountsPath) + "default/email");
    if (!email.ok()) {
      base::LogError("while reading email endpoint: {}", email.status().message());
      return {};
    }
    rapidjson::Document doc;
    doc.Parse(token->data(), token->size());
    // The order matters: HasMember may be called only on an object, and operator[] only for a
    // member that exists.
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("access_token") ||
        !doc["access_token"].IsString()) {
      base::LogError("while parsing the access token answer: no \"access_token\" text in a JSON object");
      return {};
    }
    return TokenConfig(doc["access_token"].GetString(), *email);
  }
};

// Enabled loads the key and Provide uses it, so Provide returns nothing until Enabled has
// succeeded once.
class JwtProvider : public DockerConfigProvider {
 public:
  explicit JwtProvider(const Settings& s) : s_(s) {}
  std::string TypeName() const override { return "jwtProvider"; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }

  bool Enabled() override {
    if (s_.json_key_path.empty()) return false;
    auto data = base::ReadFile(s_.json_key_path);
    if (!data.ok()) {
      base::LogError("while reading file {} got {}", s_.json_key_path, data.status().message());
      return false;
    }
    auto key = ParseServiceAccountKey(*data);
    if (!key.ok()) {
      base::LogError("while parsing {} data got {}", s_.json_key_path, key.status().message());
      return false;
    }
    // Stored only after a full parse. If a later call fails, the key from the earlier one stays in
    // place.
    key_ = *std::move(key);
    return true;
  }

  DockerConfig Provide() override {
    if (!key_) return {};
    // The time comes from the configured clock, so a fake clock governs the exchange as well.
    auto token = ExchangeJwtForToken(*key_, kStorageReadOnlyScope, client_, ClockOf(s_)->Now(), s_.request_timeout);
    if (!token.ok()) {
      base::LogError("while exchanging json key {} for access token {}", s_.json_key_path, token.status().message());
      return {};
    }
    // An exchange can succeed and still bring no usable token, for instance when the answer says
    // it expires in 0 seconds.
    if (token->empty()) {
      base::LogError("got an invalid token for json key {}", s_.json_key_path);
      return {};
    }
    return TokenConfig(*token, key_->client_email);
  }

 private:
  const Settings s_;
  std::optional<ServiceAccountKey> key_;
  base::http::Client client_{ProviderClientOptions()};
};

}  // namespace

const std::vector<std::string>& RegistryKeys() {
  static const std::vector<std::string> keys{"container.cloud.google.com", "gcr.io", "*.gcr.io"};
  return keys;
}

// An unreadable file counts as "not Google". The match is a substring, so "Google" and "Google
// Compute Engine" both qualify whatever line ending follows.
bool OnGCEVM(const std::string& product_name_file) {
  auto name = base::ReadFile(product_name_file);
  if (!name.ok()) {
    UNICORV_V(2)("Error while reading product_name: {}", name.status().message());
    return false;
  }
  return name->find("Google") != std::string::npos;
}

ProviderPtr NewJwtProvider(const Settings& s) { return std::make_shared<JwtProvider>(s); }
ProviderPtr NewDockerConfigKeyProvider(const Settings& s) { return std::make_shared<DockerConfigKeyProvider>(s); }
ProviderPtr NewDockerConfigUrlKeyProvider(const Settings& s) {
  return std::make_shared<DockerConfigUrlKeyProvider>(s);
}
ProviderPtr NewContainerRegistryProvider(const Settings& s) { return std::make_shared<ContainerRegistryProvider>(s); }

// Stops at the first name that is refused and does not undo the registrations made before it.
base::Status Register(ProviderRegistry& registry, const Settings& s) {
  auto* clock = ClockOf(s);
  UNICORV_RETURN_IF_ERROR(registry.Register(
      "google-jwt-key", std::make_shared<CachingDockerConfigProvider>(NewJwtProvider(s), std::chrono::minutes(30), clock)));
  UNICORV_RETURN_IF_ERROR(registry.Register(
      "google-dockercfg",
      std::make_shared<CachingDockerConfigProvider>(NewDockerConfigKeyProvider(s), std::chrono::minutes(1), clock)));
  UNICORV_RETURN_IF_ERROR(registry.Register(
      "google-dockercfg-url",
      std::make_shared<CachingDockerConfigProvider>(NewDockerConfigUrlKeyProvider(s), std::chrono::minutes(1), clock)));
  // Passed without a caching wrapper, so each Provide requests a token anew.
  return registry.Register("google-container-registry", NewContainerRegistryProvider(s));
}

}  // namespace unicorv::pkg::credentialprovider::gcp
