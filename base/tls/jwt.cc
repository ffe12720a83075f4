/*
 * Encodes the header and claims, signs the joined text and appends the encoded signature. The JSON
 * is not checked, so its "alg" must already say RS256.
 */
#include "base/tls/jwt.h"

#include <openssl/evp.h>

#include <memory>

#include "base/tls/pem.h"

namespace unicorv::base::tls {

std::string Base64Url(std::string_view data) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // need 9, of which 8 are text and 7 remain once the padding is cut.
  std::string s(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  s.resize(static_cast<size_t>(n));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> SignJwtRS256(EVP_PKEY* key, std::string_view header_json, std::string_view claims_json,
                                 std::string_view what) {
  const std::string input = Base64Url(header_json) + "." + Base64Url(claims_json);
  const std::string context = "signing the " + std::string(what);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  // The call without a buffer only asks for the largest signature size, 256 bytes for a 2048-bit
  // key.
  if (!ctx || !key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) {
    return Internal(CryptoError(context));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) {
    return Internal(CryptoError(context));
  }
  // The second call sets the length really written.
  sig.resize(len);
  return input + "." + Base64Url(sig);
}

}  // namespace unicorv::base::tls
