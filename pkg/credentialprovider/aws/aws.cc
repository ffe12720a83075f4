/*
 * Turns AWS account credentials into a registry login for one region. The lazy provider answers a
 * lookup with an entry that points back at itself; when that entry is resolved, it builds the
 * inner provider behind a cache. The inner one finds account credentials, signs a POST to the
 * registry API and decodes the tokens in the answer into a user name and a password. Both file
 * their entry under the same RegionURL string, which is how the lazy one finds the inner one's
 * result. Failures while fetching are logged and end in an empty or shorter config, not in an
 * error for the caller.
 */
#include "pkg/credentialprovider/aws/aws.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/url.h"
#include "pkg/credentialprovider/fetch.h"

namespace unicorv::pkg::credentialprovider::aws {
namespace {

namespace net = ::unicorv::machinery::util::net;
constexpr char kTarget[] = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr char kPlaceholderEmail[] = "not@val.id";

// Gives two lower-case digits per byte, high half first: 0x5d becomes "5d". Signature Version 4
// compares hex text, so upper-case digits would not match.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// Returns the raw 32 bytes and not hex, because SignV4 feeds each result back in as the key of the
// next round. The bytes may include zeros, hence the string built with an explicit length.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Env(const Settings& s, const std::string& name) {
  // A getenv from the settings replaces the process's environment altogether: a name it does not
  // know reads as empty and is not looked up again below. Unset and empty are the same to the
  // callers.
  if (s.getenv) return s.getenv(name).value_or("");
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// The text is lower-cased first, so `what` must be given in lower case to match at all. An
// unreadable file counts as no match.
bool FileHas(const std::string& path, std::string_view what, bool prefix) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return false;
  std::string lower = base::strings::ToLower(*text);
  // rfind from position 0 can only match at the very start, which makes it a prefix test.
  return prefix ? lower.rfind(what, 0) == 0 : lower.find(what) != std::string::npos;
}

// [profile] key = value lines of the shared credentials file.
std::optional<Credentials> FromCredentialsFile(const Settings& s) {
  std::string path = Env(s, "AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    std::string home = Env(s, "HOME");
    if (home.empty()) return std::nullopt;
    path = home + "/.aws/credentials";
  }
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  std::string profile = Env(s, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  // Lines ahead of the first header belong to the empty section, which never equals the profile,
  // as that is at least "default".
  std::string section;
  Credentials c;
  for (auto raw : base::strings::Split(*text, '\n')) {
    auto line = base::strings::TrimSpace(raw);
    // Blank lines must be dropped here, before front() and back() are used on the line.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(base::strings::TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    if (section != profile) continue;
    // Only the first '=' separates, so a value may hold more of them: "aws_session_token = ab=="
    // gives "ab==".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::strings::TrimSpace(line.substr(0, eq)));
    std::string value(base::strings::TrimSpace(line.substr(eq + 1)));
    // A key repeated within the profile keeps its last value.
    if (key == "aws_access_key_id") c.AccessKeyId = value;
    if (key == "aws_secret_access_key") c.SecretAccessKey = value;
    if (key == "aws_session_token") c.SessionToken = value;
  }
  // The session token is optional. Without both halves of the key pair the file counts as holding
  // nothing, and the caller goes on to its next source.
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) return std::nullopt;
  return c;
}

std::optional<Credentials> FromEnvironment(const Settings& s) {
  Credentials c{Env(s, "AWS_ACCESS_KEY_ID"), Env(s, "AWS_SECRET_ACCESS_KEY"), Env(s, "AWS_SESSION_TOKEN")};
  // Each half falls back by itself, so an id from AWS_ACCESS_KEY_ID may be paired with a secret
  // from AWS_SECRET_KEY.
  if (c.AccessKeyId.empty()) c.AccessKeyId = Env(s, "AWS_ACCESS_KEY");
  if (c.SecretAccessKey.empty()) c.SecretAccessKey = Env(s, "AWS_SECRET_KEY");
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) return std::nullopt;
  return c;
}

// The answer's authorization data items that carry both an endpoint and a
// token. A member of another type than the API's spoils the whole answer, as
// it would a typed decoder (no registry gets half an item); a null one is
// absent.
base::Result<std::vector<std::pair<std::string, std::string>>> DecodeAuthorizationData(const rapidjson::Value& root) {
  std::vector<std::pair<std::string, std::string>> out;
  auto data = root.FindMember("authorizationData");
  if (data == root.MemberEnd() || data->value.IsNull()) return out;
  if (!data->value.IsArray()) return base::InvalidArgument("the answer's \"authorizationData\" is not a list");
  for (const auto& item : data->value.GetArray()) {
    if (item.IsNull()) continue;
    if (!item.IsObject()) return base::InvalidArgument("an \"authorizationData\" item is not an object");
    // Index 0 is the endpoint and 1 the token, as in `names`; the returned pairs keep that order,
    // and Provide unpacks them by it.
    std::string fields[2];
    bool present[2] = {false, false};
    const char* names[2] = {"proxyEndpoint", "authorizationToken"};
    for (int i = 0; i < 2; ++i) {
      auto m = item.FindMember(names[i]);
      if (m == item.MemberEnd() || m->value.IsNull()) continue;
      if (!m->value.IsString()) {
        return base::InvalidArgument(fmt::format("an \"authorizationData\" item's {} is not a string",
                                                 base::strings::Quote(names[i])));
      }
      // Copied with its length, since a JSON string may contain a zero byte.
      fields[i].assign(m->value.GetString(), m->value.GetStringLength());
      present[i] = true;
    }
    // Tested only after both members' types, so an item without an endpoint still fails the answer
    // when its token is a number. An empty string counts as present.
    if (!present[0] || !present[1]) continue;
    out.emplace_back(std::move(fields[0]), std::move(fields[1]));
  }
  return out;
}

// With an address configured the firmware files are not read at all, since || stops at the first
// true.
bool MetadataAllowed(const Settings& s) { return !s.metadata_url.empty() || OnEC2(s); }

// The instance role's credentials from the metadata service.
base::Result<Credentials> FromInstanceRole(const Settings& s, base::http::Client& client) {
  std::string base = s.metadata_url.empty() ? kDefaultMetadataURL : s.metadata_url;
  base::http::Request put{base::http::bh::verb::put, "/", 11};
  // Asks for a session of 21600 seconds, which is six hours.
  put.set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto session = FetchOk(client, base + "/latest/api/token", std::move(put), s.request_timeout);
  auto get = [&](const std::string& path) {
    base::http::Request req{base::http::bh::verb::get, "/", 11};
    // The session is optional: if the PUT failed, the reads go out without the header, and the
    // service decides whether to answer them.
    if (session.ok()) req.set("X-aws-ec2-metadata-token", *session);
    return FetchOk(client, base + path, std::move(req), s.request_timeout);
  };
  UNICORV_ASSIGN_OR_RETURN(std::string roles, get("/latest/meta-data/iam/security-credentials/"));
  // The listing holds one role name per line and the first is taken: "node-role\n" gives
  // "node-role".
  std::string role(base::strings::TrimSpace(base::strings::Split(roles, '\n')[0]));
  if (role.empty()) return base::NotFound("the instance has no role");
  UNICORV_ASSIGN_OR_RETURN(std::string body, get("/latest/meta-data/iam/security-credentials/" + role));
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  // A body that does not parse leaves doc null, so each field reads as empty and the key check
  // below reports it. IsObject has to come first, as RapidJSON allows HasMember only on an object.
  auto str = [&](const char* k) -> std::string {
    return doc.IsObject() && doc.HasMember(k) && doc[k].IsString() ? doc[k].GetString() : "";
  };
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token")};
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    return base::InvalidArgument("the role's credentials answer holds no key");
  }
  return c;
}

class EcrProvider : public DockerConfigProvider {
 public:
  EcrProvider(std::string region, Settings s) : region_(std::move(region)), region_url_(RegionURL(region_)), s_(std::move(s)) {}
  std::string TypeName() const override { return "ecrProvider"; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }

  // Sends no request: if only the instance role is left, it is enough that the metadata service
  // may be asked. True is therefore no promise that Provide will obtain credentials.
  bool Enabled() override {
    if (region_.empty()) {
      base::LogError("Called ecrProvider.Enabled() with no region set");
      return false;
    }
    // Without credentials in reach there is no AWS account to ask for.
    if (!FromEnvironment(s_) && !FromCredentialsFile(s_) && !MetadataAllowed(s_)) {
      UNICORV_V(2)("no AWS credentials for region {} on this machine: the registry provider stays idle", region_);
      return false;
    }
    return true;
  }

  DockerConfig Provide() override {
    // Resolved anew on each call, so a changed file or renewed role credentials are picked up at
    // the next fetch.
    auto creds = Resolve();
    if (!creds.ok()) {
      base::LogError("while requesting ECR authorization token {}", creds.status().message());
      return {};
    }
    std::string endpoint = s_.ecr_endpoint.empty() ? fmt::format("https://api.ecr.{}.amazonaws.com", region_)
                                                   : s_.ecr_endpoint;
    auto url = net::ParseUrl(endpoint);
    if (!url.ok()) {
      base::LogError("while requesting ECR authorization token {}", url.status().message());
      return {};
    }
    // The signature covers the target "/", so the endpoint is expected to be a bare scheme, host
    // and port.
    base::http::Request req{base::http::bh::verb::post, "/", 11};
    req.set(base::http::bh::field::host, url->host);
    req.set(base::http::bh::field::content_type, "application/x-amz-json-1.1");
    req.set("X-Amz-Target", kTarget);
    req.body() = "{}";
    UNICORV_V(3)("AWS request: {}:{} in {}", "ecr", "GetAuthorizationToken", region_);
    // Has to follow the last change to the headers and body: the signature covers them, and the
    // service refuses a request that no longer matches it.
    SignV4(req, region_, "ecr", *creds, Clock()->Now());
    auto body = FetchOk(client_, endpoint + "/", std::move(req), s_.request_timeout);
    if (!body.ok()) {
      base::LogError("while requesting ECR authorization token {}", body.status().message());
      return {};
    }
    rapidjson::Document doc;
    doc.Parse(body->data(), body->size());
    if (doc.HasParseError() || !doc.IsObject()) {
      base::LogError("Got back no ECR token");
      return {};
    }
    auto items = DecodeAuthorizationData(doc);
    if (!items.ok()) {
      base::LogError("while requesting ECR authorization token {}", items.status().message());
      return {};
    }
    DockerConfig cfg;
    // Each item is filed under the region's pattern and not under its own endpoint, so several
    // usable items leave one entry, the last one's.
    for (const auto& [proxy, token] : *items) {
      std::string decoded;
      base::Status st = machinery::reflect::Base64Decode(token, &decoded);
      if (!st.ok()) {
        base::LogError("while decoding token for endpoint {} {}", proxy, st.message());
        // Text that is not base64 ends the loop with what was gathered so far, whereas a missing
        // colon below costs only its own item.
        return cfg;
      }
      size_t colon = decoded.find(':');
      if (colon == std::string::npos) {
        base::LogError("while decoding token for endpoint {}: the token is not a user name and a password", proxy);
        continue;
      }
      // Splits at the first colon, so the password may contain others: "AWS:registry-pass" gives
      // "AWS" and "registry-pass".
      std::string user = decoded.substr(0, colon);
      UNICORV_V(3)("Adding credentials for user {} in {}", user, region_);
      cfg[region_url_] = DockerConfigEntry{user, decoded.substr(colon + 1), kPlaceholderEmail, nullptr};
    }
    return cfg;
  }

 private:
  base::clock::Clock* Clock() const { return s_.clock ? s_.clock : &base::clock::RealClock::Get(); }
  // Follows the same order as ResolveCredentials with role_before_file false, using this
  // provider's own client.
  base::Result<Credentials> Resolve() {
    if (auto c = FromEnvironment(s_)) return *c;
    if (auto c = FromCredentialsFile(s_)) return *c;
    if (MetadataAllowed(s_)) return FromInstanceRole(s_, client_);
    return base::NotFound("no AWS credentials found");
  }

  // region_ must stay declared ahead of region_url_: members are initialised in this order, and
  // the URL is computed from region_ after the parameter has been moved from.
  const std::string region_, region_url_;
  const Settings s_;
  base::http::Client client_{ProviderClientOptions()};
};

// Must be owned by a shared_ptr, as NewLazyEcrProvider arranges, because Provide calls
// shared_from_this(), which throws otherwise.
class LazyEcrProvider : public DockerConfigProvider,
                        public std::enable_shared_from_this<LazyEcrProvider> {
 public:
  LazyEcrProvider(std::string region, Settings s)
      : region_(std::move(region)), region_url_(RegionURL(region_)), s_(std::move(s)) {}
  std::string TypeName() const override { return "lazyEcrProvider"; }
  // True without looking, so that credentials are not searched for until an entry is resolved; the
  // real check runs in LazyProvide.
  bool Enabled() override { return true; }

  DockerConfig Provide() override {
    DockerConfigEntry e;
    e.Provider = shared_from_this();
    return {{region_url_, e}};
  }

  std::optional<DockerConfigEntry> LazyProvide() override {
    std::shared_ptr<DockerConfigProvider> inner;
    {
      base::MutexLock l(mu_);
      if (!made_) {
        // Set before the outcome is known, so there is one attempt: if the inner provider is not
        // enabled now, actual_ stays null and later calls return nullopt without checking again.
        made_ = true;
        UNICORV_V(2)("Creating ecrProvider for {}", region_);
        auto p = std::make_shared<CachingDockerConfigProvider>(NewEcrProvider(region_, s_), kTokenLifetime, s_.clock);
        if (p->Enabled()) actual_ = p;
      }
      // Copied out so that the request inside Provide runs without holding mu_.
      inner = actual_;
    }
    if (!inner) return std::nullopt;
    auto cfg = inner->Provide();
    auto it = cfg.find(region_url_);
    // An empty entry says that the provider is enabled but got no token this time; nullopt above
    // says that it is disabled.
    return it == cfg.end() ? DockerConfigEntry{} : it->second;
  }

 private:
  const std::string region_, region_url_;
  const Settings s_;
  base::Mutex mu_;
  bool made_ GUARDED_BY(mu_) = false;
  std::shared_ptr<DockerConfigProvider> actual_ GUARDED_BY(mu_);
};

}  // namespace

base::Result<Credentials> ResolveCredentials(const Settings& s, base::http::Client& client, bool role_before_file) {
  if (auto c = FromEnvironment(s)) return *c;
  if (role_before_file && MetadataAllowed(s)) {
    // A failing metadata service is no error here, because the file is still to be tried. In the
    // other order the role is the last source, and its error goes to the caller.
    if (auto c = FromInstanceRole(s, client); c.ok()) return c;
  }
  if (auto c = FromCredentialsFile(s)) return *c;
  if (!role_before_file && MetadataAllowed(s)) return FromInstanceRole(s, client);
  return base::NotFound("no AWS credentials found");
}

std::string RegionURL(const std::string& region) { return fmt::format("*.dkr.ecr.{}.amazonaws.com", region); }

bool OnEC2(const Settings& s) {
  // The vendor may stand anywhere in its file, but the UUID must begin with "ec2": those are hex
  // digits and could turn up further inside any UUID.
  return FileHas(s.dmi_dir + "/board_vendor", "amazon ec2", false) ||
         FileHas(s.dmi_dir + "/sys_vendor", "amazon ec2", false) || FileHas(s.hypervisor_uuid_file, "ec2", true);
}

ProviderPtr NewLazyEcrProvider(const std::string& region, const Settings& s) {
  return std::make_shared<LazyEcrProvider>(region, s);
}
ProviderPtr NewEcrProvider(const std::string& region, const Settings& s) {
  return std::make_shared<EcrProvider>(region, s);
}

base::Status RegisterCredentialsProvider(ProviderRegistry& registry, const std::string& region, const Settings& s) {
  UNICORV_V(4)("registering credentials provider for AWS region {}", base::strings::Quote(region));
  return registry.Register("aws-ecr-" + region, NewLazyEcrProvider(region, s));
}

// Hashes a canonical form of the request, then signs that hash with a key derived for the day,
// region and service. The path and query are copied as they stand, so the caller must have them
// percent-encoded and the query parameters sorted.
void SignV4(base::http::Request& req, const std::string& region, const std::string& service,
            const Credentials& creds, base::clock::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sized exactly, with the closing zero: "20150830T123600Z" has 16 characters and "20150830" has
  // 8.
  char stamp[17], date[9];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(date, sizeof(date), "%Y%m%d", &tm);
  req.set("X-Amz-Date", stamp);
  if (!creds.SessionToken.empty()) req.set("X-Amz-Security-Token", creds.SessionToken);

  // The map sorts by lower-case name, the order in which the service rebuilds the list when it
  // checks the signature.
  std::map<std::string, std::string> headers;
  for (const auto& f : req) {
    std::string name = base::strings::ToLower(std::string(f.name_string()));
    // Authorization is what this produces, so an earlier one must not enter the new signature.
    if (name == "authorization" || name == "content-length") continue;
    headers[name] = std::string(base::strings::TrimSpace(std::string(f.value())));
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ";";
    signed_headers += k;
  }
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  // canonical_headers already ends in a newline, so the one added after it makes the blank line
  // that the format requires before the list of names.
  std::string canonical = std::string(req.method_string()) + "\n" + (path.empty() ? "/" : path) + "\n" + query +
                          "\n" + canonical_headers + "\n" + signed_headers + "\n" + Sha256Hex(req.body());
  std::string scope = std::string(date) + "/" + region + "/" + service + "/aws4_request";
  std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + stamp + "\n" + scope + "\n" + Sha256Hex(canonical);
  // Each round uses the last result as its key, and the order must mirror the scope, as in
  // 20150830/us-east-1/iam/aws4_request.
  std::string key = Hmac("AWS4" + creds.SecretAccessKey, date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, to_sign);
  req.set(base::http::bh::field::authorization,
          fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.AccessKeyId, scope,
                      signed_headers, Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())));
}

}  // namespace unicorv::pkg::credentialprovider::aws
