#include "pkg/credentialprovider/rancher/rancher.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/http/http.h"
#include "base/log.h"
#include "base/strings/quote.h"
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

// A text member of a record of the server's API: absent or null is empty;
// a value of another type spoils the record, as it would a typed decoder.
base::Result<std::string> Text(const rapidjson::Value& o, const char* k) {
  if (o.IsNull()) return std::string();
  if (!o.IsObject()) return base::InvalidArgument(fmt::format("a record holding {} is not an object", base::strings::Quote(k)));
  auto it = o.FindMember(k);
  if (it == o.MemberEnd() || it->value.IsNull()) return std::string();
  if (!it->value.IsString()) return base::InvalidArgument(fmt::format("{} is not a string", base::strings::Quote(k)));
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

const rapidjson::Value& Member(const rapidjson::Value& o, const char* k) {
  static const rapidjson::Value null;
  auto it = o.FindMember(k);
  return it == o.MemberEnd() ? null : it->value;
}

// One credential of a listing page, with the link to its registry.
struct ListedCredential {
  std::string public_value, secret_value, email, registry_link;
};

// A listing page whole, or the reason it cannot be read.
base::Result<std::vector<ListedCredential>> DecodePage(const rapidjson::Value& page, std::string* next) {
  UNICORV_ASSIGN_OR_RETURN(*next, Text(Member(page, "pagination"), "next"));
  std::vector<ListedCredential> out;
  const rapidjson::Value& data = Member(page, "data");
  if (data.IsNull()) return out;
  if (!data.IsArray()) return base::InvalidArgument("\"data\" is not a list");
  for (const auto& item : data.GetArray()) {
    ListedCredential c;
    if (!item.IsObject()) return base::InvalidArgument("a registry credential is not an object");
    UNICORV_ASSIGN_OR_RETURN(c.public_value, Text(item, "publicValue"));
    UNICORV_ASSIGN_OR_RETURN(c.secret_value, Text(item, "secretValue"));
    UNICORV_ASSIGN_OR_RETURN(c.email, Text(item, "email"));
    UNICORV_ASSIGN_OR_RETURN(c.registry_link, Text(Member(item, "links"), "registry"));
    out.push_back(std::move(c));
  }
  return out;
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
      auto items = DecodePage(*list, &page_url);
      if (!items.ok()) {
        base::LogError("Failed to pull registry credentials from rancher {}", items.status().message());
        return out;
      }
      for (const auto& item : *items) {
        // The keys go with the link's request too: only on the server.
        base::Result<rapidjson::Document> registry = base::NotFound("no registry link");
        if (!item.registry_link.empty()) {
          registry = SameOrigin(url_, item.registry_link)
                         ? Get(item.registry_link)
                         : base::PermissionDenied("the credential's registry link is off the server");
        }
        auto address = registry.ok() ? Text(*registry, "serverAddress") : base::Result<std::string>(registry.status());
        if (!address.ok()) {
          base::LogError("Failed to pull registry from rancher {}", address.status().message());
          return out;
        }
        out.push_back({item.public_value, item.secret_value, item.email, *address});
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
