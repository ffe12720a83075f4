#include "pkg/credentialprovider/rancher/rancher.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/http/http.h"
#include "base/log.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/url.h"
#include "pkg/credentialprovider/fetch.h"

namespace unicorv::pkg::credentialprovider::rancher {
namespace {

std::string Env(const Settings& s, const char* name) {
  if (s.getenv) return s.getenv(name).value_or("");
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Str(const rapidjson::Value& o, const char* k) {
  if (!o.IsObject()) return "";
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

struct RegistryCredential {
  std::string public_value, secret_value, email, server_address;
};

class RancherProvider : public DockerConfigProvider {
 public:
  explicit RancherProvider(Settings s) : s_(std::move(s)) {}
  std::string TypeName() const override { return "rancherProvider"; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }

  bool Enabled() override { return GetRancherClient(); }

  DockerConfig Provide() override {
    DockerConfig cfg;
    for (const auto& c : GetCredentials()) {
      cfg[c.server_address] = DockerConfigEntry{c.public_value, c.secret_value, c.email, nullptr};
    }
    return cfg;
  }

 private:
  // The server's address and keys from the environment; false when one is
  // missing or the address is not an http(s) URL.
  bool GetRancherClient() {
    url_ = Env(s_, "CATTLE_URL");
    access_ = Env(s_, "CATTLE_ACCESS_KEY");
    secret_ = Env(s_, "CATTLE_SECRET_KEY");
    if (url_.empty() || access_.empty() || secret_.empty()) return false;
    auto parsed = machinery::util::net::ParseUrl(url_);
    if (!parsed.ok() || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
      base::LogError("Failed to create a Rancher client for CATTLE_URL: not an http(s) URL");
      return false;
    }
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    return true;
  }

  base::Result<rapidjson::Document> Get(const std::string& url) {
    base::http::Request req{base::http::bh::verb::get, "/", 11};
    req.set(base::http::bh::field::authorization,
            "Basic " + machinery::reflect::Base64Encode(access_ + ":" + secret_));
    req.set(base::http::bh::field::accept, "application/json");
    UNICORV_ASSIGN_OR_RETURN(std::string body, FetchOk(client_, url, std::move(req), s_.request_timeout));
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return base::InvalidArgument("the answer is not a JSON object");
    return doc;
  }

  std::vector<RegistryCredential> GetCredentials() {
    std::vector<RegistryCredential> out;
    if (url_.empty()) return out;
    // Page by page along "pagination.next", only on the server itself: the
    // keys go with every request.
    std::string page_url = url_ + "/registrycredentials";
    std::set<std::string> seen;
    for (int page = 0; !page_url.empty(); ++page) {
      if (page == kMaxListPages || !seen.insert(page_url).second || !SameOrigin(url_, page_url)) {
        base::LogError("Failed to pull registry credentials from rancher {}",
                       "the listing's next page is off the server, repeated, or beyond the page limit");
        return out;
      }
      auto list = Get(page_url);
      if (!list.ok()) {
        base::LogError("Failed to pull registry credentials from rancher {}", list.status().message());
        return out;
      }
      page_url.clear();
      if (auto pg = list->FindMember("pagination"); pg != list->MemberEnd()) page_url = Str(pg->value, "next");
      auto data = list->FindMember("data");
      if (data == list->MemberEnd() || !data->value.IsArray()) continue;
      for (const auto& item : data->value.GetArray()) {
        std::string link;
        auto links = item.IsObject() ? item.FindMember("links") : item.MemberEnd();
        if (item.IsObject() && links != item.MemberEnd()) link = Str(links->value, "registry");
        // The keys go with the link's request too: only on the server.
        base::Result<rapidjson::Document> registry = base::NotFound("no registry link");
        if (!link.empty()) {
          registry = SameOrigin(url_, link) ? Get(link)
                                            : base::PermissionDenied("the credential's registry link is off the server");
        }
        if (!registry.ok()) {
          base::LogError("Failed to pull registry from rancher {}", registry.status().message());
          return out;
        }
        out.push_back({Str(item, "publicValue"), Str(item, "secretValue"), Str(item, "email"),
                       Str(*registry, "serverAddress")});
      }
    }
    return out;
  }

  const Settings s_;
  std::string url_, access_, secret_;
  base::http::Client client_{ProviderClientOptions()};
};

}  // namespace

ProviderPtr NewRancherProvider(const Settings& s) { return std::make_shared<RancherProvider>(s); }

base::Status Register(ProviderRegistry& registry, const Settings& s) {
  return registry.Register("rancher-registry-creds",
                           std::make_shared<CachingDockerConfigProvider>(NewRancherProvider(s),
                                                                         std::chrono::seconds(30), s.clock));
}

}  // namespace unicorv::pkg::credentialprovider::rancher
