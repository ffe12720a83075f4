/*
 * Issues signed service-account tokens, checks them on requests, and loads or makes the keys both
 * sides use. GenerateToken turns an account and a secret into claims, signs header and payload,
 * and appends the signature. AuthenticateToken runs the other way: parse, match the issuer, verify
 * the signature, compare the claims with each other, then compare them with the stored secret and
 * account. The two sides share the claim names and the sub format, so a change to either must be
 * made on both. The factory ties key files to an authenticator when it is called, not when it is
 * created.
 */
#include "pkg/serviceaccount/jwt.h"

#include <openssl/ec.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "server/authentication/serviceaccount/util.h"
#include "server/plugin/pkg/authenticator/token/oidc/jwt.h"

namespace unicorv::pkg::serviceaccount {

namespace reflect = ::unicorv::machinery::reflect;
namespace oidc = ::unicorv::server::plugin::pkg::authenticator::token::oidc;
namespace sa = ::unicorv::server::authentication::serviceaccount;
namespace user = ::unicorv::server::authentication::user;

std::string Base64URL(std::string_view data) {
  // JWS uses the URL alphabet and no padding. The single byte 0xfb encodes as "+w==", loses its
  // padding to become "+w", and ends as "-w".
  std::string s = reflect::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

namespace {

constexpr char kNamespaceClaim[] = "corvane.internal/serviceaccount/namespace";
constexpr char kSecretNameClaim[] = "corvane.internal/serviceaccount/secret.name";
constexpr char kAccountNameClaim[] = "corvane.internal/serviceaccount/service-account.name";
constexpr char kAccountUIDClaim[] = "corvane.internal/serviceaccount/service-account.uid";

// Applied to private and public keys alike, so a key of another kind, such as Ed25519, is turned
// away at loading rather than at first use.
bool Usable(EVP_PKEY* k) {
  const int id = EVP_PKEY_base_id(k);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC;
}

// "ES256" and the size of r (and s) for an EC key; "RS256" for RSA.
base::Result<std::pair<std::string, size_t>> Algorithm(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) return std::pair<std::string, size_t>{"RS256", 0};
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) return base::InvalidArgument("unknown private key type");
  // The second value is the curve size rounded up to whole bytes: 521 bits need 66 bytes, since 65
  // hold only 520. The RSA branch returns 0, which GenerateToken reads as "leave the signature as
  // it is".
  const int bits = EVP_PKEY_bits(key);
  if (bits == 256) return std::pair<std::string, size_t>{"ES256", 32};
  if (bits == 384) return std::pair<std::string, size_t>{"ES384", 48};
  if (bits == 521) return std::pair<std::string, size_t>{"ES512", 66};
  return base::InvalidArgument(fmt::format("unknown private key curve, must be 256, 384, or 521 bits, got {}", bits));
}

// Chosen by the suffix of the algorithm name, so RS256 and ES256 both fall through to SHA-256.
// ES512 pairs SHA-512 with the 521-bit curve; the digest size and the curve size differ there.
const EVP_MD* Digest(const std::string& alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

// The algorithm name, the half size and the key must describe the same key; NewJWTTokenGenerator
// derives the first two from the third. Each call makes its own digest context, so calls share
// nothing they modify.
class JWTTokenGenerator final : public TokenGenerator {
 public:
  JWTTokenGenerator(base::tls::Key key, std::string alg, size_t ec_half)
      : key_(std::move(key)), alg_(std::move(alg)), ec_half_(ec_half) {}

  base::Result<std::string> GenerateToken(const v1::ServiceAccount& account, const v1::Secret& secret) const override {
    // No expiry claim is written: a token's life is bounded by its secret and account, not by
    // time. The UID ties it to this one account object, not merely to the name.
    reflect::ValueMap claims = {
        {"iss", kIssuer},
        {"sub", sa::MakeUsername(account.ObjectMeta.Namespace, account.ObjectMeta.Name)},
        {kNamespaceClaim, account.ObjectMeta.Namespace},
        {kSecretNameClaim, secret.ObjectMeta.Name},
        {kAccountNameClaim, account.ObjectMeta.Name},
        {kAccountUIDClaim, account.ObjectMeta.UID},
    };
    UNICORV_ASSIGN_OR_RETURN(std::string header, reflect::ValueToJson(reflect::ValueMap{{"alg", alg_}, {"typ", "JWT"}}));
    UNICORV_ASSIGN_OR_RETURN(std::string payload, reflect::ValueToJson(claims));
    const std::string input = Base64URL(header) + "." + Base64URL(payload);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    // The first EVP_DigestSign call has no output buffer and only reports the largest size the
    // signature can take.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, Digest(alg_), nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
      // The second call sets len to the bytes really written. A DER ECDSA signature varies in
      // length and is often shorter than the maximum, so the spare bytes must be cut off before it
      // is parsed or encoded.
      sig.resize(len);
    }
    // Freed before the result is looked at, so success and failure both release it; OpenSSL
    // accepts null here.
    EVP_MD_CTX_free(ctx);
    if (!ok) return base::Internal(base::tls::CryptoError("signing the token"));
    if (ec_half_ > 0) {
      // The library gives DER; a JWS carries r || s, each left-padded.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      if (!es) return base::Internal(base::tls::CryptoError("signing the token"));
      // For ES256 this is 64 bytes, r in 0 to 31 and s in 32 to 63. DER drops leading zero bytes,
      // so without the padding a short r would shift s and the verifier would split the halves in
      // the wrong place.
      std::string raw(2 * ec_half_, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(ec_half_));
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + ec_half_,
                   static_cast<int>(ec_half_));
      ECDSA_SIG_free(es);
      sig = std::move(raw);
    }
    return input + "." + Base64URL(sig);
  }

 private:
  base::tls::Key key_;
  std::string alg_;
  size_t ec_half_;
};

// An absent claim and one that is not a string both come back empty, so callers need only one test
// for a missing value.
std::string Claim(const reflect::Value& claims, std::string_view key) {
  const reflect::Value* v = claims.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

class JWTTokenAuthenticator final : public authn::Token {
 public:
  JWTTokenAuthenticator(std::vector<std::shared_ptr<base::tls::Key>> keys,
                        std::shared_ptr<const ServiceAccountTokenGetter> getter)
      : keys_(std::move(keys)), getter_(std::move(getter)) {}

  authn::Response AuthenticateToken(const server::endpoints::request::Context&,
                                    std::string_view token) const override {
    auto jwt = oidc::ParseJWT(token);
    // The issuer is read before the signature is verified, but only to decide whose token this is.
    // The empty response carries no error, unlike the ones from Fail.
    if (!jwt.ok() || Claim(jwt->claims, "iss") != kIssuer) return {};  // not ours
    bool verified = false;
    // The token is not matched to a key beforehand; each key is tried in turn until one verifies.
    // With no keys at all, every token of this issuer is refused.
    for (const auto& k : keys_) {
      if (oidc::VerifySignature(*jwt, k->get()).ok()) {
        verified = true;
        break;
      }
    }
    if (!verified) return Fail("invalid signature");

    const std::string ns = Claim(jwt->claims, kNamespaceClaim);
    const std::string secret_name = Claim(jwt->claims, kSecretNameClaim);
    const std::string account_name = Claim(jwt->claims, kAccountNameClaim);
    const std::string uid = Claim(jwt->claims, kAccountUIDClaim);
    auto split = sa::SplitUsername(Claim(jwt->claims, "sub"));
    // The account is named twice, in sub and in the separate claims, and both must agree. For ns
    // "ns" and name "builder" the sub is "system:serviceaccount:ns:builder". An empty secret name
    // or UID stops here, before any lookup.
    if (!split.ok() || split->ns != ns || split->name != account_name || secret_name.empty() || uid.empty()) {
      return Fail("token claims do not agree");
    }

    auto secret = getter_->GetSecret(ns, secret_name);
    // Any lookup failure, not only a missing secret, ends in a refusal.
    if (!secret.ok()) return Fail("Token has been invalidated");
    const auto& ann = secret->ObjectMeta.Annotations;
    auto token_data = secret->Data.find(api::kServiceAccountTokenKey);
    auto sa_name = ann.find(api::kServiceAccountNameKey);
    // The end() tests come before the iterators are dereferenced and must stay in that order. The
    // stored token has to equal the presented one byte for byte, so writing a new token into the
    // secret retires the old one even though its signature still verifies.
    if (secret->Type != api::kSecretTypeServiceAccountToken || sa_name == ann.end() ||
        sa_name->second != account_name || token_data == secret->Data.end() || token_data->second.data != token) {
      return Fail("Token has been invalidated");
    }
    auto account = getter_->GetServiceAccount(ns, account_name);
    // An account deleted and created again under the same name has a new UID, which refuses tokens
    // issued for the earlier one.
    if (!account.ok() || account->ObjectMeta.UID != uid) return Fail("Token has been invalidated");

    authn::Response r;
    r.ok = true;
    r.user = user::MakeInfo(sa::MakeUsername(ns, account_name), uid,
                            std::vector<std::string>{std::string(sa::kAllServiceAccountsGroup),
                                                     std::string(sa::kServiceAccountGroupPrefix) + ns});
    return r;
  }

 private:
  static authn::Response Fail(std::string_view why) {
    authn::Response r;
    r.error = base::Unauthenticated(std::string(why));
    return r;
  }

  const std::vector<std::shared_ptr<base::tls::Key>> keys_;
  const std::shared_ptr<const ServiceAccountTokenGetter> getter_;
};

}  // namespace

// A failed read is passed on unchanged; parse and key-type failures are wrapped with the path.
base::Result<base::tls::Key> ReadPrivateKey(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(path));
  auto key = base::tls::ParseKeyPEM(pem);
  if (!key.ok()) return base::InvalidArgument(fmt::format("error reading private key file {}: {}", path, key.status().message()));
  if (!Usable(key->get())) {
    return base::InvalidArgument(fmt::format("error reading private key file {}: not an RSA or ECDSA key", path));
  }
  return std::move(key).value();
}

base::Result<std::vector<std::shared_ptr<base::tls::Key>>> ReadPublicKeys(const std::string& path) {
  base::Result<std::string> read = base::ReadFile(path);
  if (!read.ok()) {
    // Named like the other failures, so a start-up error says which key file.
    return base::Status(read.status().code(),
                        fmt::format("error reading public key file {}: {}", path, read.status().message()));
  }
  const std::string& pem = *read;
  std::vector<std::shared_ptr<base::tls::Key>> keys;
  base::tls::EachPEMBlock(pem, [&](const base::tls::PEMBlock& block) {
    // The d2i functions advance this pointer, which is why they get a local copy and not the
    // block's own data.
    const auto* der = reinterpret_cast<const unsigned char*>(block.der.data());
    const long len = static_cast<long>(block.der.size());
    base::tls::Key k;
    if (block.name == "PUBLIC KEY") {
      k.reset(d2i_PUBKEY(nullptr, &der, len));
    } else if (block.name == "RSA PUBLIC KEY") {
      k.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &der, len));
    } else if (auto text = base::tls::EncodePEMBlock(block); text.ok()) {
      // A private key of any form; other blocks (certificates) parse as none.
      if (auto priv = base::tls::ParseKeyPEM(*text); priv.ok()) k = std::move(priv).value();
    }
    // Blocks that gave no key, or a key of another kind, are skipped without an error. The file
    // fails only when nothing usable is left at the end.
    if (k && Usable(k.get())) keys.push_back(std::make_shared<base::tls::Key>(std::move(k)));
    // False keeps the walk going, so later blocks are read too.
    return false;
  });
  (void)base::tls::CryptoError("");  // the blocks that held no key left errors behind
  if (keys.empty()) {
    return base::InvalidArgument(
        fmt::format("error reading public key file {}: data does not contain a valid RSA or ECDSA key", path));
  }
  return keys;
}

base::Result<base::tls::Key> EnsureSigningKey(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    struct stat st {};
    // The mask picks out the group and other bits: 0644 & 077 is 044, so the mode is narrowed,
    // while 0600 & 077 is 0 and the file is left alone.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    return ReadPrivateKey(path);
  }
  UNICORV_ASSIGN_OR_RETURN(base::tls::Key key, base::tls::NewRSAKey(2048));
  UNICORV_ASSIGN_OR_RETURN(std::string pem, base::tls::KeyPEM(key.get()));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The key is returned only once it is on disk. Otherwise tokens could be signed with a key that
  // no later start could load.
  UNICORV_RETURN_IF_ERROR(base::WriteFileAtomic(path, pem, 0600));
  return key;
}

base::Result<std::shared_ptr<const TokenGenerator>> NewJWTTokenGenerator(base::tls::Key key) {
  // Must come before Algorithm, which inspects the key.
  if (!key) return base::InvalidArgument("no signing key");
  UNICORV_ASSIGN_OR_RETURN(auto alg, Algorithm(key.get()));
  return std::shared_ptr<const TokenGenerator>(
      std::make_shared<const JWTTokenGenerator>(std::move(key), alg.first, alg.second));
}

authn::TokenPtr NewJWTTokenAuthenticator(std::vector<std::shared_ptr<base::tls::Key>> keys,
                                         std::shared_ptr<const ServiceAccountTokenGetter> getter) {
  return std::make_shared<const JWTTokenAuthenticator>(std::move(keys), std::move(getter));
}

corvapiserver::authenticator::ServiceAccountTokenAuthenticatorFactory NewAuthenticatorFactory(
    std::shared_ptr<const ServiceAccountTokenGetter> getter) {
  // The getter is captured by value, so the factory shares ownership of it and may outlive the
  // caller's pointer. A null getter is reported when the factory is called, before any key file is
  // read.
  return [getter](const std::vector<std::string>& files, bool lookup) -> base::Result<authn::TokenPtr> {
    if (!getter) return base::InvalidArgument("service-account tokens need the account and secret lookup");
    if (!lookup) {
      base::LogWarning(
          "service-account tokens are checked against their secret and account even with the lookup switched off, "
          "so that deleting either revokes them");
    }
    std::vector<std::shared_ptr<base::tls::Key>> keys;
    for (const auto& f : files) {
      // One unreadable or keyless file fails the whole factory, even if the other files hold good
      // keys.
      UNICORV_ASSIGN_OR_RETURN(auto more, ReadPublicKeys(f));
      keys.insert(keys.end(), more.begin(), more.end());
    }
    return NewJWTTokenAuthenticator(std::move(keys), getter);
  };
}

}  // namespace unicorv::pkg::serviceaccount
