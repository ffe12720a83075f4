/*
 * Searches the environment, the disk and the network for a credential and wraps what it finds in a
 * source that turns it into access tokens. FindDefaultCredentials settles the options and runs the
 * search; FromFile checks a JSON file and picks a source by its type, while MetadataServerAt
 * probes before a metadata source is made. No token is requested during the search: that waits for
 * Fetch, which builds one request and hands the answer to ParseTokenAnswer, shared by the three
 * sources. A source keeps its credential unchanged between fetches and caches no token, so each
 * Fetch goes to the network.
 */
#include "client/plugin/pkg/client/auth/gcp/default_credentials.h"

#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/http/http.h"
#include "base/strings/url.h"
#include "base/tls/pem.h"
#include "machinery/reflect/json.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {
namespace {

namespace http = ::unicorv::base::http;

constexpr char kGoogleTokenURL[] = "https://oauth2.googleapis.com/token";
constexpr char kMetadataAddress[] = "169.254.169.254";
constexpr char kMetadataTokenPath[] = "/computeMetadata/v1/instance/service-accounts/default/token";
constexpr size_t kMaxAnswerBytes = 1 << 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers. The null test is needed because a
  // std::string cannot be built from a null pointer.
  return v ? v : "";
}

// Unpadded base64url, as JWTs are written.
std::string Base64URL(std::string_view data) {
  // The bytes fb ff encode as "+/8=" and leave here as "-_8".
  std::string s = machinery::reflect::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast in the next test matters where char is signed: a UTF-8 byte such as 0xc3 would be
      // negative and be taken for a control character.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The pointer reaches into the parsed document and is good only while that document lives and is
// not changed.
const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
  // RapidJSON's FindMember requires an object, so other kinds of value must be turned away first.
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}
// A missing member and one that is not a string both give "", so callers need only test for empty.
std::string Text(const rapidjson::Value& v, const char* name) {
  const rapidjson::Value* m = Member(v, name);
  return m && m->IsString() ? std::string(m->GetString(), m->GetStringLength()) : std::string();
}

// A token endpoint's answer: {"access_token": ..., "expires_in": seconds}.
base::Result<DefaultToken> ParseTokenAnswer(const http::Response& res, std::string_view what, base::clock::Clock& clock) {
  if (res.result_int() != 200) {
    return base::Unavailable(fmt::format("{}: the token endpoint answered {}", what, res.result_int()));
  }
  rapidjson::Document d;
  d.Parse(res.body().data(), res.body().size());
  if (d.HasParseError() || !d.IsObject()) return base::Unavailable(fmt::format("{}: the answer is not a JSON object", what));
  DefaultToken t{.access_token = Text(d, "access_token")};
  if (t.access_token.empty()) return base::Unavailable(fmt::format("{}: the answer holds no access token", what));
  // Without a positive number here the token is still returned, its expiry left unset. Fractions
  // are cut: 3599.9 counts as 3599 seconds from now.
  if (const auto* e = Member(d, "expires_in"); e && e->IsNumber() && e->GetDouble() > 0) {
    t.expiry = clock.Now() + std::chrono::seconds(static_cast<int64_t>(e->GetDouble()));
  }
  return t;
}

// The timeout bounds dialing and the wait for headers separately, so with the 30-second default
// the two can add up to about a minute.
http::ClientOptions ClientOptions(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.dial_timeout = timeout;
  o.response_header_timeout = timeout;
  o.max_body_bytes = kMaxAnswerBytes;
  return o;
}

base::Result<http::Response> PostForm(http::Client& client, const std::string& url, const base::strings::QueryValues& form) {
  // The "/" is a placeholder: the path requested comes from the url given to Do. 11 is Beast's
  // notation for HTTP/1.1.
  http::Request req{http::bh::verb::post, "/", 11};
  req.set(http::bh::field::content_type, "application/x-www-form-urlencoded");
  req.body() = base::strings::EncodeQuery(form);
  return client.Do(url, std::move(req));
}

// An "authorized_user" record: its refresh token for an access token.
class RefreshTokenSource final : public DefaultTokenSource {
 public:
  // Dereferences o.clock, so it must be set by now, and keeps a reference: the clock has to
  // outlive the source. The other two sources do the same.
  RefreshTokenSource(std::string token_url, std::string client_id, std::string client_secret, std::string refresh,
                     const DefaultCredentialsOptions& o)
      : url_(std::move(token_url)), id_(std::move(client_id)), secret_(std::move(client_secret)),
        refresh_(std::move(refresh)), clock_(*o.clock), client_(ClientOptions(o.timeout)) {}

  base::Result<DefaultToken> Fetch() override {
    UNICORV_ASSIGN_OR_RETURN(auto res, PostForm(client_, url_,
                                                {{"grant_type", {"refresh_token"}},
                                                 {"client_id", {id_}},
                                                 {"client_secret", {secret_}},
                                                 {"refresh_token", {refresh_}}}));
    return ParseTokenAnswer(res, "refreshing the user's token", clock_);
  }

 private:
  const std::string url_, id_, secret_, refresh_;
  base::clock::Clock& clock_;
  http::Client client_;
};

// A "service_account" key: a JWT it signs, exchanged for an access token.
class ServiceAccountSource final : public DefaultTokenSource {
 public:
  ServiceAccountSource(std::string token_url, std::string email, std::string key_id, base::tls::Key key,
                       std::string scope, const DefaultCredentialsOptions& o)
      : url_(std::move(token_url)), email_(std::move(email)), key_id_(std::move(key_id)), key_(std::move(key)),
        scope_(std::move(scope)), clock_(*o.clock), client_(ClientOptions(o.timeout)) {}

  base::Result<DefaultToken> Fetch() override {
    // Signed anew for each fetch, since an assertion carries its own issue time and lapses an hour
    // later.
    UNICORV_ASSIGN_OR_RETURN(std::string assertion, Assertion());
    UNICORV_ASSIGN_OR_RETURN(auto res, PostForm(client_, url_,
                                                {{"grant_type", {"urn:ietf:params:oauth:grant-type:jwt-bearer"}},
                                                 {"assertion", {assertion}}}));
    return ParseTokenAnswer(res, "exchanging the service account's assertion", clock_);
  }

 private:
  // Builds header.claims.signature, each part in base64url, with the signature made over the first
  // two parts and the dot between them.
  base::Result<std::string> Assertion() const {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // The object is left open so that the key ID can be added; the brace comes after it.
    std::string header = R"({"alg":"RS256","typ":"JWT")";
    if (!key_id_.empty()) header += ",\"kid\":" + JSONString(key_id_);
    header += "}";
    // Doubled braces are literal ones to fmt. The audience is the same URL the assertion is posted
    // to, and the times are whole seconds since the epoch, one hour apart.
    const std::string claims = fmt::format(R"({{"iss":{},"scope":{},"aud":{},"exp":{},"iat":{}}})", JSONString(email_),
                                           JSONString(scope_), JSONString(url_), now + 3600, now);
    const std::string signing_input = Base64URL(header) + "." + Base64URL(claims);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    // The first EVP_DigestSign, given a null buffer, only reports how much room a signature may
    // need; the second one signs.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1) {
      return base::Internal(base::tls::CryptoError("signing the service account's assertion"));
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
      return base::Internal(base::tls::CryptoError("signing the service account's assertion"));
    }
    // The second call sets len to the bytes written, which may be fewer than the room reported. A
    // 2048-bit key gives 256 bytes, or 342 characters once encoded.
    sig.resize(len);
    return signing_input + "." + Base64URL(sig);
  }

  const std::string url_, email_, key_id_;
  const base::tls::Key key_;
  const std::string scope_;
  base::clock::Clock& clock_;
  http::Client client_;
};

// The instance's own service account, from its metadata server.
class MetadataSource final : public DefaultTokenSource {
 public:
  MetadataSource(std::string host, const DefaultCredentialsOptions& o)
      : host_(std::move(host)), clock_(*o.clock), client_(ClientOptions(o.timeout)) {}

  base::Result<DefaultToken> Fetch() override {
    http::Request req{http::bh::verb::get, "/", 11};
    // The platform's metadata server turns away requests that lack this header.
    req.set("Metadata-Flavor", "Google");
    UNICORV_ASSIGN_OR_RETURN(auto res, client_.Do("http://" + host_ + kMetadataTokenPath, std::move(req)));
    return ParseTokenAnswer(res, "asking the metadata server for a token", clock_);
  }

 private:
  const std::string host_;
  base::clock::Clock& clock_;
  http::Client client_;
};

// Judges the file by its contents alone, so a revoked key or refresh token shows up only at Fetch.
// The scope matters just for a service account; a user record ignores it.
base::Result<std::unique_ptr<DefaultTokenSource>> FromFile(const std::string& path, const std::string& scope,
                                                          const DefaultCredentialsOptions& o) {
  const std::string what = "google: error getting credentials using " + path;
  auto read = base::ReadFile(path);
  if (!read.ok()) return read.status().WithContext(what);
  const std::string& text = *read;
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) return base::InvalidArgument(what + ": not a JSON object");
  const std::string type = Text(d, "type");
  std::string token_url = Text(d, "token_uri");
  // Filled in before the type is looked at, so both kinds of record get the fallback.
  if (token_url.empty()) token_url = kGoogleTokenURL;
  if (type == "authorized_user") {
    const std::string id = Text(d, "client_id"), secret = Text(d, "client_secret"), refresh = Text(d, "refresh_token");
    // A missing client secret is let through, and Fetch then puts an empty one in its form.
    if (id.empty() || refresh.empty()) return base::InvalidArgument(what + ": the user record lacks its client ID or refresh token");
    return std::unique_ptr<DefaultTokenSource>(std::make_unique<RefreshTokenSource>(token_url, id, secret, refresh, o));
  }
  if (type == "service_account") {
    const std::string email = Text(d, "client_email");
    auto key = base::tls::ParseKeyPEM(Text(d, "private_key"));
    if (email.empty() || !key.ok()) return base::InvalidArgument(what + ": the service account key lacks its email or private key");
    // The JWT header names RS256, which a key of another kind could not honour. The test above
    // must come first, as key may hold an error instead of a key.
    if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_RSA) return base::InvalidArgument(what + ": the private key is not an RSA key");
    return std::unique_ptr<DefaultTokenSource>(std::make_unique<ServiceAccountSource>(
        token_url, email, Text(d, "private_key_id"), std::move(*key), scope, o));
  }
  return base::InvalidArgument(what + ": unknown credential type " + base::strings::QueryEscape(type));
}

// Whether a metadata server answers at `host` as the platform's does.
bool MetadataServerAt(const std::string& host, const DefaultCredentialsOptions& o) {
  // Caps the probe's timeouts at two seconds, so that a machine with no metadata server is not
  // held up for the full 30. A shorter o.timeout, say 500 ms, is kept.
  http::Client client(ClientOptions(std::min<std::chrono::milliseconds>(o.timeout, std::chrono::seconds(2))));
  http::Request req{http::bh::verb::get, "/", 11};
  req.set("Metadata-Flavor", "Google");
  auto res = client.Do("http://" + host + "/", std::move(req));
  // A failed request means "no server here" and is not reported as an error.
  if (!res.ok()) return false;
  auto it = res->find("Metadata-Flavor");
  // The header decides, whatever the status: another server that happens to answer at this address
  // would not send it.
  return it != res->end() && it->value() == "Google";
}

}  // namespace

// The first place that holds something ends the search, even if it proves unusable: a broken key
// file is reported, not passed over for the next place.
base::Result<std::unique_ptr<DefaultTokenSource>> FindDefaultCredentials(const std::string& scope,
                                                                        const DefaultCredentialsOptions& given) {
  DefaultCredentialsOptions o = given;
  // Must come before a source is made, as their constructors dereference the clock. The options
  // are copied above so that it can be filled in.
  if (!o.clock) o.clock = &base::clock::RealClock::Get();
  if (std::string named = Env("GOOGLE_APPLICATION_CREDENTIALS"); !named.empty()) return FromFile(named, scope, o);
  std::string dir = Env("CLOUDSDK_CONFIG");
  // With neither variable set, dir stays empty and the file step is skipped, rather than looking
  // under "/.config/gcloud".
  if (dir.empty() && !Env("HOME").empty()) dir = Env("HOME") + "/.config/gcloud";
  if (!dir.empty()) {
    const std::string well_known = dir + "/application_default_credentials.json";
    std::error_code ec;
    // The error_code form does not throw. A path that cannot be examined counts as absent, and the
    // search moves on to the metadata server.
    if (std::filesystem::exists(well_known, ec)) return FromFile(well_known, scope, o);
  }
  std::string host = Env("GCE_METADATA_HOST");
  if (host.empty()) host = kMetadataAddress;
  if (MetadataServerAt(host, o)) return std::unique_ptr<DefaultTokenSource>(std::make_unique<MetadataSource>(host, o));
  return base::FailedPrecondition(
      "google: could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS to a key file, or set cmd-path "
      "to a command that prints a token");
}

}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
