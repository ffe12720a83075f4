#include "pkg/credentialprovider/keyring.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/url.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider {
namespace {

namespace net = ::unicorv::machinery::util::net;

base::Result<net::Url> ParseSchemeless(const std::string& s) { return net::ParseUrl("https://" + s); }

// Host labels and port; a host without a port has an empty one.
std::pair<std::vector<std::string>, std::string> SplitUrl(const net::Url& u) {
  std::string host = u.host, port;
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  std::vector<std::string> labels;
  for (auto l : base::strings::Split(host, '.')) labels.emplace_back(l);
  return {labels, port};
}

base::Result<bool> UrlsMatch(const net::Url& key, const net::Url& image) {
  auto [key_labels, key_port] = SplitUrl(key);
  auto [image_labels, image_port] = SplitUrl(image);
  if (key_port != image_port) return false;
  if (key_labels.size() != image_labels.size()) return false;
  if (image.path.compare(0, key.path.size(), key.path) != 0) return false;
  for (size_t i = 0; i < key_labels.size(); ++i) {
    int rc = ::fnmatch(key_labels[i].c_str(), image_labels[i].c_str(), 0);
    if (rc == FNM_NOMATCH) return false;
    if (rc != 0) return base::InvalidArgument(fmt::format("syntax error in pattern {}", base::strings::Quote(key_labels[i])));
  }
  return true;
}

bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isupper(c) != 0; });
}

}  // namespace

bool IsDefaultRegistryMatch(const std::string& image) {
  size_t slash = image.find('/');
  if (slash == std::string::npos) return !image.empty();
  std::string_view first(image.data(), slash);
  if (first.empty()) return false;
  if (first == kDefaultRegistryIndexHost || first == kDefaultRegistryDomain) return true;
  // The engine's rule for a registry host in front of a repository path.
  return first.find_first_of(".:") == std::string_view::npos && first != "localhost" && !HasUpper(first);
}

base::Result<bool> UrlsMatchStr(const std::string& key, const std::string& image) {
  UNICORV_ASSIGN_OR_RETURN(net::Url k, ParseSchemeless(key));
  UNICORV_ASSIGN_OR_RETURN(net::Url i, ParseSchemeless(image));
  return UrlsMatch(k, i);
}

void BasicDockerKeyring::Add(const DockerConfig& cfg) {
  for (const auto& [loc, ident] : cfg) {
    std::string value = loc;
    if (value.rfind("https://", 0) != 0 && value.rfind("http://", 0) != 0) value = "https://" + value;
    auto parsed = net::ParseUrl(value);
    if (!parsed.ok() || parsed->host.empty()) {
      base::LogError("Entry {} in dockercfg invalid ({}), ignoring", base::strings::Quote(loc),
                     parsed.ok() ? "no host" : parsed.status().message());
      continue;
    }
    std::string path = parsed->path;
    if (path.rfind("/v2/", 0) == 0 || path.rfind("/v1/", 0) == 0) path = path.substr(3);
    std::string key = (path.empty() || path == "/") ? parsed->host : parsed->host + path;
    LazyAuthConfiguration creds;
    if (ident.Provider) {
      creds.Provider = ident.Provider;
    } else {
      creds.Auth.Username = ident.Username;
      creds.Auth.Password = ident.Password;
      creds.Auth.Email = ident.Email;
    }
    creds_[key].push_back(std::move(creds));
    index_.push_back(key);
  }
  std::sort(index_.begin(), index_.end());
  index_.erase(std::unique(index_.begin(), index_.end()), index_.end());
  std::reverse(index_.begin(), index_.end());
}

LookupResult BasicDockerKeyring::Lookup(const std::string& image) const {
  LookupResult out;
  for (const std::string& k : index_) {
    auto m = UrlsMatchStr(k, image);
    if (!m.ok() || !*m) continue;
    auto it = creds_.find(k);
    if (it != creds_.end()) out.Configs.insert(out.Configs.end(), it->second.begin(), it->second.end());
  }
  if (!out.Configs.empty()) {
    out.Found = true;
    return out;
  }
  if (IsDefaultRegistryMatch(image)) {
    auto it = creds_.find(kDefaultRegistryIndexHost);
    if (it != creds_.end() && !it->second.empty()) return {it->second, true};
  }
  return {};
}

LookupResult LazyDockerKeyring::Lookup(const std::string& image) const {
  BasicDockerKeyring keyring;
  for (const auto& p : providers_) keyring.Add(p->Provide());
  return keyring.Lookup(image);
}

LookupResult UnionDockerKeyring::Lookup(const std::string& image) const {
  LookupResult out;
  for (const auto& k : keyrings_) {
    if (!k) continue;
    auto r = k->Lookup(image);
    out.Configs.insert(out.Configs.end(), r.Configs.begin(), r.Configs.end());
  }
  out.Found = !out.Configs.empty();
  return out;
}

base::Result<std::shared_ptr<const DockerKeyring>> MakeDockerKeyring(
    const std::vector<v1::Secret>& pull_secrets, std::shared_ptr<const DockerKeyring> default_keyring) {
  std::vector<DockerConfig> kept;
  for (const v1::Secret& s : pull_secrets) {
    auto json = s.Data.find(kDockerConfigJsonKey);
    if (json != s.Data.end() && !json->second.data.empty() && s.Type == kSecretTypeDockerConfigJson) {
      UNICORV_ASSIGN_OR_RETURN(auto cfg, ReadDockerConfigJsonBytes(json->second.data));
      kept.push_back(std::move(cfg));
      continue;
    }
    auto legacy = s.Data.find(kDockercfgKey);
    if (legacy != s.Data.end() && !legacy->second.data.empty() && s.Type == kSecretTypeDockercfg) {
      UNICORV_ASSIGN_OR_RETURN(auto cfg, ReadDockercfgBytes(legacy->second.data));
      kept.push_back(std::move(cfg));
    }
  }
  if (kept.empty()) return default_keyring;
  auto basic = std::make_shared<BasicDockerKeyring>();
  for (const auto& cfg : kept) basic->Add(cfg);
  return std::shared_ptr<const DockerKeyring>(
      std::make_shared<UnionDockerKeyring>(std::vector<std::shared_ptr<const DockerKeyring>>{basic, default_keyring}));
}

}  // namespace unicorv::pkg::credentialprovider
