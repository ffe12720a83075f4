#include "pkg/credentialprovider/gcp/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>

#include <fmt/format.h>

#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "pkg/credentialprovider/fetch.h"
#include "pkg/credentialprovider/gcp/gcp.h"

namespace unicorv::pkg::credentialprovider::gcp {
namespace {

std::string Base64Url(std::string_view data) {
  std::string s = machinery::reflect::Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string StringOf(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return base::InvalidArgument("the key is not a JSON object");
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
  std::string signing_input = Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." +
                              Base64Url(std::string_view(buf.GetString(), buf.GetSize()));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.private_key_pem.data(), static_cast<int>(key.private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) return base::InvalidArgument("the key's private key does not load");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return base::Internal("signing the assertion failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return base::Internal("signing the assertion failed");
  }
  sig.resize(len);
  return signing_input + "." + Base64Url(sig);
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
  auto expires = doc.FindMember("expires_in");
  if (expires != doc.MemberEnd() && expires->value.IsNumber() && expires->value.GetDouble() <= 0) return std::string();
  return StringOf(doc, "access_token");
}

}  // namespace unicorv::pkg::credentialprovider::gcp
