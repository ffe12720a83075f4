/*
 * Decodes compact JWTs, turns JWK Set documents into OpenSSL public keys, and checks a token's
 * signature against one such key. Both parsers go through Base64URLDecode and StringMember; RSAKey
 * and ECKey collect parameters that FromParams makes into a key. Parsing a token proves nothing
 * about it: VerifySignature is what ties its bytes to a key, using the alg and signing_input that
 * ParseJWT filled in. No state is kept between calls, and issuer, audience and expiry are not
 * looked at.
 */
#include "server/plugin/pkg/authenticator/token/oidc/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/strings/text.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::plugin::pkg::authenticator::token::oidc {
namespace {

namespace reflect = machinery::reflect;

// Null covers both a missing member and one of another type. The pointer reaches into v, so v must
// outlive its use.
const std::string* StringMember(const reflect::Value& v, std::string_view key) {
  const reflect::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Reads the bytes as a big-endian unsigned number, the form JWK members decode to; no bytes give
// zero, not null.
BN ToBN(const std::string& bytes) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Borrows bld, which the caller still frees, and owns the params and context it makes. Any step
// that fails turns into one error carrying the library's own message.
base::Result<base::tls::Key> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Reached on success and failure alike; both free functions accept null, so a half-finished
  // setup needs no branches.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return base::InvalidArgument(base::tls::CryptoError("jwk"));
  return base::tls::Key(key);
}

base::Result<base::tls::Key> RSAKey(const reflect::Value& k) {
  const std::string* n = StringMember(k, "n");
  const std::string* e = StringMember(k, "e");
  if (!n || !e) return base::InvalidArgument("jwk: RSA key without n or e");
  UNICORV_ASSIGN_OR_RETURN(std::string nb, Base64URLDecode(*n));
  UNICORV_ASSIGN_OR_RETURN(std::string eb, Base64URLDecode(*e));
  // The builder keeps pointers to these numbers until FromParams converts it, so both must live
  // past that call.
  BN bn = ToBN(nb), be = ToBN(eb);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld || !bn || !be || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    return base::InvalidArgument("jwk: bad RSA key");
  }
  auto out = FromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

base::Result<base::tls::Key> ECKey(const reflect::Value& k) {
  const std::string* crv = StringMember(k, "crv");
  const std::string* x = StringMember(k, "x");
  const std::string* y = StringMember(k, "y");
  if (!crv || !x || !y) return base::InvalidArgument("jwk: EC key without crv, x or y");
  // Maps the JWK curve name to the name OpenSSL knows the group by; other curves are refused here.
  const char* group = *crv == "P-256" ? "prime256v1" : *crv == "P-384" ? "secp384r1" : *crv == "P-521" ? "secp521r1" : nullptr;
  if (group == nullptr) return base::InvalidArgument("jwk: unsupported curve " + *crv);
  UNICORV_ASSIGN_OR_RETURN(std::string xb, Base64URLDecode(*x));
  UNICORV_ASSIGN_OR_RETURN(std::string yb, Base64URLDecode(*y));
  // An uncompressed point is the byte 04 followed by X and Y, so P-256 gives 1 + 32 + 32 = 65
  // bytes. Nothing is padded here: x and y must arrive at the full width of the field. The builder
  // refers to this buffer until FromParams has run.
  std::string point = "\x04" + xb + yb;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    return base::InvalidArgument("jwk: bad EC key");
  }
  auto out = FromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

// Takes the hash from the last three characters of a five-character name: "ES384" gives SHA-384,
// while "none" gives null. The two-letter prefix is not judged here; VerifySignature does that.
const EVP_MD* DigestOf(std::string_view alg) {
  std::string_view bits = alg.size() == 5 ? alg.substr(2) : std::string_view();
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// Maps the URL alphabet to the standard one and restores the padding before decoding, so "QQ" is
// decoded as "QQ==". Characters of the standard alphabet and explicit padding are errors.
base::Result<std::string> Base64URLDecode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return base::InvalidArgument("illegal base64url data");
  }
  // One character left over holds only 6 bits, less than a byte, so no valid encoding has this
  // length.
  if (s.size() % 4 == 1) return base::InvalidArgument("illegal base64url data");
  while (s.size() % 4 != 0) s += '=';
  std::string out;
  UNICORV_RETURN_IF_ERROR(reflect::Base64Decode(s, &out));
  return out;
}

base::Result<JWT> ParseJWT(std::string_view token) {
  std::vector<std::string_view> parts = base::strings::Split(token, '.');
  if (parts.size() != 3) {
    return base::InvalidArgument("oidc: malformed jwt, expected 3 parts got " + std::to_string(parts.size()));
  }
  JWT jwt;
  UNICORV_ASSIGN_OR_RETURN(std::string header, Base64URLDecode(parts[0]));
  UNICORV_ASSIGN_OR_RETURN(std::string payload, Base64URLDecode(parts[1]));
  UNICORV_ASSIGN_OR_RETURN(jwt.signature, Base64URLDecode(parts[2]));
  if (base::Status st = reflect::ParseJsonValue(header, &jwt.header); !st.ok() || !jwt.header.is_map()) {
    return base::InvalidArgument("oidc: malformed jwt header");
  }
  if (base::Status st = reflect::ParseJsonValue(payload, &jwt.claims); !st.ok() || !jwt.claims.is_map()) {
    return base::InvalidArgument("oidc: malformed jwt payload");
  }
  // A missing or non-string alg or kid leaves the field empty. VerifySignature refuses an empty
  // alg; an empty kid makes the authenticator try each key.
  if (const std::string* alg = StringMember(jwt.header, "alg")) jwt.alg = *alg;
  if (const std::string* kid = StringMember(jwt.header, "kid")) jwt.kid = *kid;
  // The signature covers the encoded text, so this must be the bytes as received, not JSON written
  // out again. For "aa.bb.cc" it is the first 2 + 1 + 2 characters, "aa.bb".
  jwt.signing_input = std::string(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  return jwt;
}

base::Result<KeySet> ParseKeySet(std::string_view json) {
  reflect::Value doc;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(json, &doc));
  const reflect::Value* keys = doc.Find("keys");
  if (keys == nullptr || !keys->is_list()) return base::InvalidArgument("jwks: no keys");
  KeySet out;
  for (const reflect::Value& k : keys->as_list()) {
    const std::string* kty = StringMember(k, "kty");
    const std::string* use = StringMember(k, "use");
    // A key without "use" is taken as a signing key; one marked for another use is passed over.
    if (kty == nullptr || (use != nullptr && *use != "sig")) continue;
    base::Result<base::tls::Key> key = *kty == "RSA" ? RSAKey(k)
                                       : *kty == "EC" ? ECKey(k)
                                                      : base::Result<base::tls::Key>(base::InvalidArgument("skip"));
    // A key that can't be built is dropped alone, so one unsupported curve doesn't cost the rest
    // of the set. The result may therefore be empty without an error.
    if (!key.ok()) continue;
    auto jwk = std::make_shared<JWK>();
    if (const std::string* kid = StringMember(k, "kid")) jwk->kid = *kid;
    if (const std::string* alg = StringMember(k, "alg")) jwk->alg = *alg;
    jwk->key = std::move(*key);
    out.push_back(std::move(jwk));
  }
  return out;
}

// Checks signing_input under the algorithm the token names, after making sure that the key is of
// that algorithm's family.
base::Status VerifySignature(const JWT& jwt, EVP_PKEY* key) {
  const EVP_MD* md = DigestOf(jwt.alg);
  bool rsa = jwt.alg.starts_with("RS"), ec = jwt.alg.starts_with("ES");
  // Both tests are needed: "PS256" finds a digest but has neither accepted prefix, and "RS999" has
  // the prefix but no digest.
  if (md == nullptr || (!rsa && !ec)) return base::Unauthenticated("oidc: unsupported signing algorithm " + jwt.alg);
  // The token's header picks the algorithm, so the key's own type must agree before the two are
  // used together.
  int id = EVP_PKEY_base_id(key);
  if ((rsa && id != EVP_PKEY_RSA) || (ec && id != EVP_PKEY_EC)) {
    return base::Unauthenticated("oidc: key does not fit algorithm " + jwt.alg);
  }
  std::string sig = jwt.signature;
  if (ec) {
    // JWS carries r || s; the library wants DER.
    size_t half = sig.size() / 2;
    // Both halves have equal width, so a 64-byte P-256 signature splits into 32 + 32; an odd or
    // empty one can't be split.
    if (sig.size() % 2 != 0 || half == 0) return base::Unauthenticated("oidc: bad ECDSA signature");
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + half, static_cast<int>(half), nullptr);
    // Hands r and s over to es, so freeing es frees them too.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* der = nullptr;
    // With der null, the library allocates the buffer, which is why it is released with
    // OPENSSL_free once copied.
    int n = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (n <= 0) return base::Unauthenticated("oidc: bad ECDSA signature");
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for an error, so
  // only exactly 1 counts as verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(jwt.signing_input.data()),
                             jwt.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    (void)base::tls::CryptoError("");  // clears the library's error queue
    return base::Unauthenticated("oidc: failed to verify signature");
  }
  return base::OkStatus();
}

}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
