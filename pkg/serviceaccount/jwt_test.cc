#include "pkg/serviceaccount/jwt.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/tls/cert.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::serviceaccount {
namespace {

// Both maps are keyed "namespace/name", as in "ns/builder". An absent entry gives NotFound, which
// is how a deletion looks to the authenticator.
struct FakeGetter final : ServiceAccountTokenGetter {
  std::map<std::string, v1::ServiceAccount> accounts;
  std::map<std::string, v1::Secret> secrets;
  base::Result<v1::ServiceAccount> GetServiceAccount(const std::string& ns, const std::string& name) const override {
    auto it = accounts.find(ns + "/" + name);
    if (it == accounts.end()) return base::NotFound("no account");
    return it->second;
  }
  base::Result<v1::Secret> GetSecret(const std::string& ns, const std::string& name) const override {
    auto it = secrets.find(ns + "/" + name);
    if (it == secrets.end()) return base::NotFound("no secret");
    return it->second;
  }
};

struct TokenFixture : ::testing::Test {
  ::unicorv::base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir = tmp_.path();
  std::shared_ptr<FakeGetter> getter = std::make_shared<FakeGetter>();
  v1::ServiceAccount account;
  v1::Secret secret;

  // The account is registered here but the secret is not: it reaches the lookup only through
  // Issue, once it holds a token.
  void SetUp() override {
    account.ObjectMeta.Namespace = "ns";
    account.ObjectMeta.Name = "builder";
    account.ObjectMeta.UID = "uid-1";
    secret.ObjectMeta.Namespace = "ns";
    secret.ObjectMeta.Name = "builder-token-x";
    secret.ObjectMeta.Annotations[api::kServiceAccountNameKey] = "builder";
    secret.ObjectMeta.Annotations[api::kServiceAccountUIDKey] = "uid-1";
    secret.Type = api::kSecretTypeServiceAccountToken;
    getter->accounts["ns/builder"] = account;
  }

  // Issues a token through the secret and stores it there.
  std::string Issue(const TokenGenerator& g) {
    auto token = g.GenerateToken(account, secret);
    EXPECT_TRUE(token.ok()) << token.status().message();
    // The token carries the secret's name, not its contents, so it can be generated first and
    // stored afterwards. Each call overwrites the token stored before, leaving only the newest one
    // acceptable.
    secret.Data[api::kServiceAccountTokenKey] = *token;
    getter->secrets["ns/" + secret.ObjectMeta.Name] = secret;
    return *token;
  }
};

TEST_F(TokenFixture, SigningKeyIsMadeOwnerOnlyAndReused) {
  // The "keys" directory does not exist yet, so this also covers its creation.
  const std::string path = dir + "/keys/sa.key";
  auto k1 = EnsureSigningKey(path);
  ASSERT_TRUE(k1.ok()) << k1.status().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(path.c_str(), 0644);
  // The second call finds the file widened to 0644 and must narrow it again while loading the same
  // key. The comparison at the end would fail if a new key had been generated.
  auto k2 = EnsureSigningKey(path);
  ASSERT_TRUE(k2.ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(EVP_PKEY_eq(k1->get(), k2->get()), 1);
}

TEST_F(TokenFixture, TokenAuthenticatesUntilItsSecretGoes) {
  for (const char* kind : {"rsa", "ec"}) {
    SCOPED_TRACE(kind);
    auto key = std::string(kind) == "rsa" ? base::tls::NewRSAKey(2048) : base::tls::NewECKey("P-256");
    ASSERT_TRUE(key.ok());
    auto pem = base::tls::KeyPEM(key->get());
    const std::string path = dir + "/" + kind + ".key";
    // The file holds the private key, from which the authenticator takes the verifying key. It is
    // written before the key is moved into the generator.
    ASSERT_TRUE(base::WriteFileAtomic(path, *pem, 0600).ok());
    auto gen = NewJWTTokenGenerator(std::move(key).value());
    ASSERT_TRUE(gen.ok()) << gen.status().message();
    auto factory = NewAuthenticatorFactory(getter);
    // Must exist before the factory runs, since the warning is logged during that call.
    base::testing::LogCapture log;
    auto authn = factory({path}, false);  // the lookup is made all the same
    ASSERT_TRUE(authn.ok()) << authn.status().message();
    EXPECT_TRUE(log.Has(
        "service-account tokens are checked against their secret and account even with the lookup switched off, so "
        "that deleting either revokes them"));

    const std::string token = Issue(**gen);
    auto r = (*authn)->AuthenticateToken({}, token);
    ASSERT_TRUE(r.ok) << r.error.message();
    EXPECT_EQ(r.user->GetName(), "system:serviceaccount:ns:builder");
    EXPECT_EQ(r.user->GetUID(), "uid-1");
    EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"system:serviceaccounts", "system:serviceaccounts:ns"}));

    // A changed signature, another token in the secret, a new account of
    // the same name, and a deleted secret all refuse it.
    std::string forged = token;
    // Picks a letter that differs from the current last one, so the token is sure to change.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE((*authn)->AuthenticateToken({}, forged).ok);
    // The signature still verifies here; only the comparison with the stored token refuses it.
    getter->secrets["ns/builder-token-x"].Data[api::kServiceAccountTokenKey] = std::string("other");
    EXPECT_FALSE((*authn)->AuthenticateToken({}, token).ok);
    // Each change is undone before the next, so every refusal has a single cause. The acceptance
    // after the account is restored shows that no earlier refusal has stuck.
    getter->secrets["ns/builder-token-x"] = secret;
    getter->accounts["ns/builder"].ObjectMeta.UID = "uid-2";
    EXPECT_FALSE((*authn)->AuthenticateToken({}, token).ok);
    getter->accounts["ns/builder"] = account;
    EXPECT_TRUE((*authn)->AuthenticateToken({}, token).ok);
    getter->secrets.erase("ns/builder-token-x");
    r = (*authn)->AuthenticateToken({}, token);
    EXPECT_FALSE(r.ok);
    // A revoked token is an error, unlike a foreign one, which gets an empty response.
    EXPECT_FALSE(r.error.ok());
  }
}

TEST_F(TokenFixture, ForeignTokensAreNotOurs) {
  // This key is never written to a file, so the authenticator built below cannot verify what it
  // signs, although the issuer and claims are right.
  auto theirs = NewJWTTokenGenerator(std::move(base::tls::NewECKey("P-256")).value());
  auto key = base::tls::NewECKey("P-256");
  auto pem = base::tls::KeyPEM(key->get());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/k", *pem, 0600).ok());
  auto authn = NewAuthenticatorFactory(getter)({dir + "/k"}, true);
  ASSERT_TRUE(authn.ok());
  // Signed with a key the server does not hold.
  auto r = (*authn)->AuthenticateToken({}, Issue(**theirs));
  EXPECT_FALSE(r.ok);
  // Not a token of this issuer at all: no opinion, no error.
  r = (*authn)->AuthenticateToken({}, "abc");
  EXPECT_FALSE(r.ok);
  // "abc" does not parse as a token, so the response stays free of errors.
  EXPECT_TRUE(r.error.ok());
  // The key file is good, so the null getter is the sole reason for the failure.
  EXPECT_FALSE(NewAuthenticatorFactory(nullptr)({dir + "/k"}, true).ok());
  auto missing = ReadPublicKeys(dir + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().message().starts_with("error reading public key file " + dir + "/missing: "))
      << missing.status().message();
  // A readable file without any PEM block gets the "no valid key" message, not a read error.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/empty", "nothing", 0600).ok());
  EXPECT_EQ(ReadPublicKeys(dir + "/empty").status().message(),
            "error reading public key file " + dir + "/empty: data does not contain a valid RSA or ECDSA key");
}

// The public half of a key as a "PUBLIC KEY" block.
std::string PublicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied out before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The RSA public key in its own form, an "RSA PUBLIC KEY" block.
std::string RSAPublicPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  int n = i2d_PublicKey(key, &der);
  EXPECT_GT(n, 0);
  base::tls::PEMBlock block{"RSA PUBLIC KEY", "", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))};
  OPENSSL_free(der);
  return *base::tls::EncodePEMBlock(block);
}

// A valid key of a kind that tokens cannot use, for the refusal cases.
base::tls::Key Ed25519Key() { return base::tls::Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

TEST_F(TokenFixture, PublicKeysAreEveryRSAOrECDSAKeyInFileOrder) {
  auto rsa = base::tls::NewRSAKey(2048);
  auto ec = base::tls::NewECKey("P-256");
  base::tls::Key ed = Ed25519Key();
  ASSERT_TRUE(rsa.ok() && ec.ok() && ed);
  auto rsa2 = base::tls::NewRSAKey(2048);
  auto ec2 = base::tls::NewECKey("P-384");
  ASSERT_TRUE(rsa2.ok() && ec2.ok());
  // Made from the EC key that also appears later in the file. If certificates were read as keys,
  // that key would turn up twice and the count below would be wrong.
  auto cert = base::tls::MakeCert({.common_name = "not a key"}, ec->get());
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  // Public keys in both forms, a certificate, a private key of a kind tokens
  // cannot use, and private keys (either form) whose public halves verify.
  const std::string path = dir + "/keys.pem";
  ASSERT_TRUE(base::WriteFileAtomic(path,
                                    PublicPEM(rsa->get()) + RSAPublicPEM(rsa2->get()) + *base::tls::CertPEM(cert->get()) +
                                        *base::tls::KeyPEM(ed.get(), base::tls::KeyForm::kPKCS8) +
                                        *base::tls::KeyPEM(ec->get()) +
                                        *base::tls::KeyPEM(ec2->get(), base::tls::KeyForm::kPKCS8),
                                    0600)
                  .ok());
  auto keys = ReadPublicKeys(path);
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  // Six keys and certificates go in and four keys come out: the certificate and the Ed25519 key
  // are dropped without leaving gaps, so the EC key written fifth is at index 2.
  ASSERT_EQ(keys->size(), 4u);
  EXPECT_EQ(EVP_PKEY_eq((*keys)[0]->get(), rsa->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq((*keys)[1]->get(), rsa2->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq((*keys)[2]->get(), ec->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq((*keys)[3]->get(), ec2->get()), 1);

  // A file of only unusable keys holds no key at all.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ed.pem", *base::tls::KeyPEM(ed.get(), base::tls::KeyForm::kPKCS8), 0600).ok());
  EXPECT_EQ(ReadPublicKeys(dir + "/ed.pem").status().message(),
            "error reading public key file " + dir + "/ed.pem: data does not contain a valid RSA or ECDSA key");
}

TEST_F(TokenFixture, PrivateKeyErrors) {
  // A file that cannot be read fails as the read does.
  const std::string missing = dir + "/missing.key";
  auto absent = ReadPrivateKey(missing);
  ASSERT_FALSE(absent.ok());
  // Compared with a direct read of the same path, so the test does not depend on the wording of
  // the system's error.
  EXPECT_EQ(absent.status().code(), base::ReadFile(missing).status().code());
  EXPECT_EQ(absent.status().message(), base::ReadFile(missing).status().message());

  // One that holds no usable key names the file.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/junk.key", "not a key", 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ed.key", *base::tls::KeyPEM(Ed25519Key().get(), base::tls::KeyForm::kPKCS8),
                                    0600)
                  .ok());
  // The first file fails in parsing and the second in the key-type check; both messages must begin
  // with the same prefix and path.
  for (const char* name : {"/junk.key", "/ed.key"}) {
    auto r = ReadPrivateKey(dir + name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.status().message().starts_with("error reading private key file " + dir + name + ": "))
        << r.status().message();
  }

  // Tokens are signed only with RSA and the three ECDSA curves.
  EXPECT_EQ(NewJWTTokenGenerator(Ed25519Key()).status().message(), "unknown private key type");
  // P-224 is an EC key, so it passes the type check and is stopped by its size.
  EXPECT_EQ(NewJWTTokenGenerator(std::move(base::tls::NewECKey("P-224")).value()).status().message(),
            "unknown private key curve, must be 256, 384, or 521 bits, got 224");
}

// The larger curves carry longer signature halves (48 and 66 bytes).
TEST_F(TokenFixture, EveryECDSACurveSignsTokensTheAuthenticatorAccepts) {
  for (const char* curve : {"P-384", "P-521"}) {
    SCOPED_TRACE(curve);
    auto key = base::tls::NewECKey(curve);
    ASSERT_TRUE(key.ok());
    const std::string path = dir + "/" + curve + ".pub";
    // Only the public half is on disk, so verification cannot be leaning on private key material.
    ASSERT_TRUE(base::WriteFileAtomic(path, PublicPEM(key->get()), 0600).ok());
    auto gen = NewJWTTokenGenerator(std::move(key).value());
    ASSERT_TRUE(gen.ok()) << gen.status().message();
    auto authn = NewAuthenticatorFactory(getter)({path}, true);
    ASSERT_TRUE(authn.ok()) << authn.status().message();
    // Signatures differ from run to run, and repeating raises the chance of meeting a short half.
    // A P-384 value lacks its top byte about once in 256. A P-521 value has a single bit in its
    // top byte, so about half of them need padding to reach 66 bytes.
    for (int i = 0; i < 8; ++i) {  // short r or s values must be padded
      auto r = (*authn)->AuthenticateToken({}, Issue(**gen));
      EXPECT_TRUE(r.ok) << r.error.message();
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::serviceaccount
