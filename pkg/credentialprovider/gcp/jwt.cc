#include "pkg/credentialprovider/gcp/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <initializer_list>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/strings/url.h"
#include "base/tls/jwt.h"
#include "pkg/credentialprovider/fetch.h"
#include "pkg/credentialprovider/gcp/gcp.h"

namespace unicorv::pkg::credentialprovider::gcp {
namespace {

std::string StringOf(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Each of `names` present and not null must be text: a key's token address
// of another type would send the assertion to the default endpoint, and a
// token answer read by halves would hand out what it did not grant.
base::Status CheckText(const rapidjson::Value& obj, std::initializer_list<const char*> names, std::string_view what) {
  for (const char* name : names) {
    auto it = obj.FindMember(name);
    if (it != obj.MemberEnd() && !it->value.IsNull() && !it->value.IsString()) {
      return base::InvalidArgument(fmt::format("{} \"{}\" is not text", what, name));
    }
  }
  return base::OkStatus();
}

}  // namespace

base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return base::InvalidArgument("the key is not a JSON object");
  UNICORV_RETURN_IF_ERROR(CheckText(doc, {"private_key", "client_email", "token_uri"}, "the key's"));
  ServiceAccountKey key{StringOf(doc, "private_key"), StringOf(doc, "client_email"), StringOf(doc, "token_uri")};
  if (key.private_key_pem.empty()) return base::InvalidArgument("the key has no \"private_key\"");
  if (key.client_email.empty()) return base::InvalidArgument("the key has no \"client_email\"");
  if (key.token_uri.empty()) key.token_uri = kDefaultTokenURL;
  // Load it once now, so that a key that cannot sign disables the provider.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.private_key_pem.data(), static_cast<int>(key.private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey || EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return base::InvalidArgument("the key's \"private_key\" is not an RSA private key in PEM form");
  }
  return key;
}

base::Result<std::string> SignAssertion(const ServiceAccountKey& key, const std::string& scope,
                                        base::clock::Time now) {
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("iss");
  w.String(key.client_email.c_str());
  w.Key("scope");
  w.String(scope.c_str());
  w.Key("aud");
  w.String(key.token_uri.c_str());
  w.Key("exp");
  w.Int64(iat + 3600);
  w.Key("iat");
  w.Int64(iat);
  w.EndObject();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.private_key_pem.data(), static_cast<int>(key.private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) return base::InvalidArgument("the key's private key does not load");
  return base::tls::SignJwtRS256(pkey.get(), R"({"alg":"RS256","typ":"JWT"})",
                                 std::string_view(buf.GetString(), buf.GetSize()), "assertion");
}

base::Result<std::string> ExchangeJwtForToken(const ServiceAccountKey& key, const std::string& scope,
                                              base::http::Client& client, base::clock::Time now,
                                              std::chrono::nanoseconds timeout) {
  UNICORV_ASSIGN_OR_RETURN(std::string assertion, SignAssertion(key, scope, now));
  std::string form = "grant_type=" + base::strings::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                     "&assertion=" + base::strings::QueryEscape(assertion);
  UNICORV_ASSIGN_OR_RETURN(std::string body, FetchOk(client, key.token_uri, FormPost(form), timeout));
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) return base::InvalidArgument("the token answer is not a JSON object");
  UNICORV_RETURN_IF_ERROR(CheckText(doc, {"access_token"}, "the token answer's"));
  auto expires = doc.FindMember("expires_in");
  if (expires != doc.MemberEnd() && !expires->value.IsNull() && !expires->value.IsNumber()) {
    return base::InvalidArgument("the token answer's \"expires_in\" is not a number");
  }
  if (expires != doc.MemberEnd() && expires->value.IsNumber() && expires->value.GetDouble() <= 0) return std::string();
  return StringOf(doc, "access_token");
}

}  // namespace unicorv::pkg::credentialprovider::gcp
