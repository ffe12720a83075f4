/*
 * Checks the suite table against the OpenSSL library itself, then the order and error rules of the
 * two conversions. The first test sends each name through both functions into a real SSL_CTX and
 * looks for the same suite in the list OpenSSL reports back. The second needs no OpenSSL context.
 */
#include "server/server/cipher_suites.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>

namespace unicorv::server::server {
namespace {

// Each standard name reaches OpenSSL as the very suite it names.
TEST(CipherSuites, NamesTravelToOpenSSLAsTheSameSuite) {
  // Written out by hand: a row added to the table is not covered until its name is added here as
  // well.
  const std::vector<std::string> names = {
      "TLS_RSA_WITH_AES_128_CBC_SHA",          "TLS_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA256",       "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384",       "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",  "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  // One context serves all names, since setting a cipher list replaces the TLS 1.2 suites set
  // before it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  for (const auto& name : names) {
    auto codes = CipherSuiteCodes({name});
    ASSERT_TRUE(codes.ok()) << name << ": " << codes.status().message();
    auto list = OpenSSLCipherList(*codes);
    ASSERT_TRUE(list.ok()) << name;
    // OpenSSL returns 1 when the string selects at least one cipher, so a name it does not know
    // fails here.
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), list->c_str()), 1) << name << " as " << *list;
    STACK_OF(SSL_CIPHER)* got = SSL_CTX_get_ciphers(ctx.get());
    // Stays false when no cipher in the list has the wanted code; a match on the code must also
    // agree on the standard name.
    bool found = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(got); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(got, i);
      // TLS 1.3 suites stay in the list whatever the 1.2 list says.
      if (SSL_CIPHER_get_protocol_id(c) == (*codes)[0]) found = std::string(SSL_CIPHER_standard_name(c)) == name;
    }
    EXPECT_TRUE(found) << name << " as " << *list;
  }
}

TEST(CipherSuites, OrderIsKeptAndUnknownNamesAreRefused) {
  auto codes = CipherSuiteCodes({"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "TLS_RSA_WITH_AES_128_CBC_SHA"});
  ASSERT_TRUE(codes.ok());
  EXPECT_EQ(*codes, (std::vector<uint16_t>{0xc030, 0x002f}));
  EXPECT_EQ(*OpenSSLCipherList(*codes), "ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA");
  EXPECT_EQ(*OpenSSLCipherList({}), "");

  for (const char* bad : {"TLS_NOPE", "tls_rsa_with_aes_128_cbc_sha", ""}) {
    // A valid name comes first, to show that one bad name fails the whole call instead of giving a
    // partial list.
    auto r = CipherSuiteCodes({"TLS_RSA_WITH_AES_128_CBC_SHA", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.status().message().starts_with(std::string("Cipher suite ") + bad + " not supported"))
        << r.status().message();
  }
  EXPECT_FALSE(OpenSSLCipherList({0x1234}).ok());
}

}  // namespace
}  // namespace unicorv::server::server
