#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "base/tls/jwt.h"
#include "base/tls/keys_ahead.h"
#include "base/tls/pem.h"

namespace unicorv::base::tls {
namespace {

Key MustEC() {
  auto k = NewECKey("P-256");
  EXPECT_TRUE(k.ok()) << k.status().ToString();
  return std::move(k).value();
}

TEST(AddHostsTest, HostPartDecidesBetweenIPAndDNS) {
  CertRequest r;
  AddHosts(r, {"10.0.0.5", "127.0.0.1:2380", "[::1]:2379", "fe80::1", "node1:2380", "node.example", ""});
  EXPECT_EQ(r.ips, (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::1", "fe80::1"}));
  EXPECT_EQ(r.dns_names, (std::vector<std::string>{"node1", "node.example"}));
}

TEST(PemTest, KeysRoundTripInBothFormsAndEveryReaderTakesEither) {
  struct Case {
    bool rsa;
    KeyForm form;
    const char* label;
  } cases[] = {
      {false, KeyForm::kTraditional, "-----BEGIN EC PRIVATE KEY-----"},
      {false, KeyForm::kPKCS8, "-----BEGIN PRIVATE KEY-----"},
      {true, KeyForm::kTraditional, "-----BEGIN RSA PRIVATE KEY-----"},
      {true, KeyForm::kPKCS8, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    auto key = c.rsa ? NewRSAKey(2048) : NewECKey("P-256");
    ASSERT_TRUE(key.ok());
    auto pem = KeyPEM(key->get(), c.form);
    ASSERT_TRUE(pem.ok());
    EXPECT_EQ(pem->rfind(c.label, 0), 0u) << *pem;
    auto back = ParseKeyPEM(*pem);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);
  }
  EXPECT_FALSE(ParseKeyPEM("not a key").ok());
  EXPECT_FALSE(ParseCertPEM("").ok());
  EXPECT_FALSE(ParseCertPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").ok());
}

// Keys begun ahead go to the first takers of their size, each once and
// each its own; then NewRSAKey makes keys itself again.
TEST(KeysAheadTest, EachKeyBegunAheadIsHandedOutOnceToATakerOfItsSize) {
  MakeRSAKeysAhead(1024, 2);
  EXPECT_FALSE(TakeRSAKeyAhead(2048).has_value());
  auto first = NewRSAKey(1024);
  auto second = TakeRSAKeyAhead(1024);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.has_value() && second->ok());
  EXPECT_FALSE(TakeRSAKeyAhead(1024).has_value());
  auto third = NewRSAKey(1024);
  ASSERT_TRUE(third.ok());
  for (EVP_PKEY* k : {first->get(), (*second)->get(), third->get()}) EXPECT_EQ(EVP_PKEY_get_bits(k), 1024);
  EXPECT_NE(EVP_PKEY_eq(first->get(), (*second)->get()), 1);
  EXPECT_NE(EVP_PKEY_eq(first->get(), third->get()), 1);
  EXPECT_NE(EVP_PKEY_eq((*second)->get(), third->get()), 1);
}

// The block reader hands over every block with its type and headers, in
// order, and stops when asked; a pool holds a certificate given twice once.
TEST(PemTest, BlocksInOrderAndAPoolWithoutDuplicates) {
  Key key = MustEC();
  CertRequest req;
  req.common_name = "one";
  auto one = MakeCert(req, key.get());
  req.common_name = "two";
  auto two = MakeCert(req, key.get());
  ASSERT_TRUE(one.ok() && two.ok());
  auto a = CertPEM(one->get()), b = CertPEM(two->get());
  auto k = KeyPEM(key.get());
  ASSERT_TRUE(a.ok() && b.ok() && k.ok());
  const std::string text = "leading words\n" + *a + *k + "between\n" + *b;

  std::vector<std::string> names;
  EachPEMBlock(text, [&](const PEMBlock& blk) {
    names.push_back(blk.name);
    EXPECT_TRUE(blk.headers.empty());
    return false;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"CERTIFICATE", "EC PRIVATE KEY", "CERTIFICATE"}));
  int seen = 0;
  EachPEMBlock(text, [&](const PEMBlock&) { return ++seen == 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(ParseCertDER("not der").ok());

  // The key between them is passed over, as in a file holding both.
  auto mixed = ParseCertsPEM(text);
  ASSERT_TRUE(mixed.ok()) << mixed.status().ToString();
  EXPECT_EQ(mixed->size(), 2u);
  EXPECT_TRUE(ParseCertsPEM("no blocks").value().empty());

  auto certs = ParseCertsPEM(*a + *a + *b);
  ASSERT_TRUE(certs.ok()) << certs.status().ToString();
  auto pool = NewCertPool(*certs);
  ASSERT_TRUE(pool.ok()) << pool.status().ToString();
  STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(pool->get());
  EXPECT_EQ(sk_X509_OBJECT_num(held), 2);
}

// Decodes unpadded URL-safe base64, the inverse of Base64Url.
std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  size_t pads = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pads;
  out.resize(out.size() - pads);
  return out;
}

TEST(JwtTest, Base64UrlIsUnpaddedAndUrlSafe) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.out) << c.in;
}

// The token's two first parts are the texts given, and its signature checks
// out with the key's public half over exactly those parts.
TEST(JwtTest, SignedTokenVerifiesWithThePublicKey) {
  auto key = NewRSAKey(2048);
  ASSERT_TRUE(key.ok()) << key.status().ToString();
  const std::string header = R"({"alg":"RS256","typ":"JWT"})", claims = R"({"iss":"a?b>c","exp":1})";
  auto jwt = SignJwtRS256(key->get(), header, claims, "test token");
  ASSERT_TRUE(jwt.ok()) << jwt.status().ToString();
  size_t a = jwt->find('.'), b = jwt->rfind('.');
  ASSERT_NE(a, b);
  EXPECT_EQ(FromBase64Url(jwt->substr(0, a)), header);
  EXPECT_EQ(FromBase64Url(jwt->substr(a + 1, b - a - 1)), claims);
  const std::string input = jwt->substr(0, b), sig = FromBase64Url(jwt->substr(b + 1));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);

  auto none = SignJwtRS256(nullptr, header, claims, "test token");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("signing the test token"), std::string::npos) << none.status().ToString();
}

TEST(CertTest, SelfSignedAndAuthoritySignedCertificatesCheckOut) {
  Key ca_key = MustEC(), leaf_key = MustEC(), other_key = MustEC();
  CertRequest ca_req;
  ca_req.serial = 1;
  ca_req.common_name = "test CA";
  ca_req.is_ca = true;
  ca_req.key_usage = "digitalSignature,keyEncipherment,keyCertSign";
  ca_req.ext_key_usage = "clientAuth,serverAuth";
  auto ca = MakeCert(ca_req, ca_key.get());
  ASSERT_TRUE(ca.ok()) << ca.status().ToString();

  CertRequest leaf_req;
  leaf_req.common_name = "leaf";
  leaf_req.organization = "system:masters";
  AddHosts(leaf_req, {"127.0.0.1:1", "localhost"});
  leaf_req.digest = Digest::kSHA512;
  auto leaf = MakeCert(leaf_req, leaf_key.get(), ca->get(), ca_key.get());
  ASSERT_TRUE(leaf.ok()) << leaf.status().ToString();

  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ca->get())), 1);
  EXPECT_EQ(X509_check_ca(ca->get()), 1);
  EXPECT_EQ(X509_check_ca(leaf->get()), 0);
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(leaf->get()), buf, sizeof buf);
  EXPECT_STREQ(buf, "/O=system:masters/CN=leaf");
  EXPECT_EQ(X509_check_ip_asc(leaf->get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf->get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_purpose(leaf->get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(CertIPs(leaf->get()), std::vector<std::string>{"127.0.0.1"});
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf->get()), X509_get0_notAfter(leaf->get()));
  EXPECT_EQ(days, 365);

  EXPECT_TRUE(CheckKeyMatches(leaf->get(), leaf_key.get()).ok());
  EXPECT_FALSE(CheckKeyMatches(leaf->get(), other_key.get()).ok());
  EXPECT_TRUE(CheckIssuedBy(leaf->get(), ca->get()).ok());
  EXPECT_TRUE(CheckIssuedBy(ca->get(), ca->get()).ok()) << "self-signed";
  EXPECT_FALSE(CheckIssuedBy(ca->get(), leaf->get()).ok());
  // The same subject from another key is no issuer of the leaf.
  auto impostor = MakeCert(ca_req, other_key.get());
  ASSERT_TRUE(impostor.ok());
  EXPECT_FALSE(CheckIssuedBy(leaf->get(), impostor->get()).ok());

  EXPECT_TRUE(CheckValidNow(leaf->get()).ok());
  CertRequest spent = leaf_req;
  spent.validity = std::chrono::hours(-1);
  auto expired = MakeCert(spent, leaf_key.get());
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(CheckValidNow(expired->get()).message(), "the certificate has expired");

  // Random serials differ.
  auto a = MakeCert(leaf_req, leaf_key.get()), b = MakeCert(leaf_req, leaf_key.get());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->get()), X509_get0_serialNumber(b->get())), 0);

  auto pem = CertPEM(leaf->get());
  auto chain_pem = CertPEM(ca->get());
  ASSERT_TRUE(pem.ok() && chain_pem.ok());
  auto chain = ParseCertsPEM(*pem + *chain_pem);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(X509_cmp((*chain)[0].get(), leaf->get()), 0);
  EXPECT_EQ(X509_cmp((*chain)[1].get(), ca->get()), 0);
}

class FilesTest : public ::testing::Test {
 protected:
  static int Mode(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  ::unicorv::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, KeyAndCertAreWrittenWithTheirModesAndReplacedWhole) {
  Key key = MustEC();
  CertRequest r;
  r.common_name = "x";
  auto cert = MakeCert(r, key.get());
  ASSERT_TRUE(cert.ok());
  std::string kp = dir_ + "/sub/key.pem", cp = dir_ + "/sub/cert.pem";
  // A stale key file with loose permissions is replaced by one that is private.
  ASSERT_TRUE(WriteFileAtomic(kp, "old", 0666).ok());
  ::chmod(kp.c_str(), 0666);
  ASSERT_TRUE(WriteKeyAndCert(kp, key.get(), KeyForm::kTraditional, cp, cert->get()).ok());
  EXPECT_EQ(Mode(kp), 0600);
  EXPECT_EQ(Mode(cp), 0644);
  EXPECT_FALSE(std::filesystem::exists(kp + ".tmp"));
  auto k = LoadKey(kp);
  auto c = LoadCert(cp);
  ASSERT_TRUE(k.ok() && c.ok());
  EXPECT_TRUE(CheckKeyMatches(c->get(), k->get()).ok());
  EXPECT_FALSE(LoadCert(dir_ + "/missing.pem").ok());
  // A directory in the way fails the write and leaves no temporary file.
  std::filesystem::create_directory(dir_ + "/taken");
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/taken", "x", 0600).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/taken.tmp"));
}

}  // namespace
}  // namespace unicorv::base::tls
