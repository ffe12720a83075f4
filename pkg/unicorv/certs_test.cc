#include "pkg/unicorv/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/tls/pem.h"
#include "pkg/unicorv/file_util.h"

namespace unicorv::pkg::unicorv {
namespace {

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("unicorv-certs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    settings_.paths = CertPathsFor(dir_.string() + "//");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Generate() {
    std::ostringstream out;
    EXPECT_TRUE(GenerateCerts(settings_, out).ok());
    return out.str();
  }
  static int Mode(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  static X509* Load(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return c;
  }

  std::filesystem::path dir_;
  CertSettings settings_;
};

TEST_F(CertsTest, FreshDirectoryGetsBothPairsWithTheirModesAndNames) {
  std::string out = Generate();
  EXPECT_NE(out.find("Regenerating CA certs because the files aren't readable\nCreating CA cert\n"), std::string::npos);
  EXPECT_NE(out.find("Regenerating certs because the files aren't readable\nCreating cert with IPs:  [10.0.0.1 "),
            std::string::npos);
  const CertPaths& p = settings_.paths;
  EXPECT_EQ(p.CAPublicKeyCertPath(), (dir_ / "certs" / "ca.crt").string());  // path cleaned
  EXPECT_EQ(Mode(p.CAPublicKeyCertPath()), 0644);
  EXPECT_EQ(Mode(p.CAPrivateKeyCertPath()), 0600);
  EXPECT_EQ(Mode(p.PublicKeyCertPath()), 0644);
  EXPECT_EQ(Mode(p.PrivateKeyCertPath()), 0600);
  auto key = ReadFile(p.PrivateKeyCertPath());
  EXPECT_EQ(key->rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  X509* ca = Load(p.CAPublicKeyCertPath());
  X509* srv = Load(p.PublicKeyCertPath());
  ASSERT_TRUE(ca && srv);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ca)), 1);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(srv)), 2);
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(ca), buf, sizeof buf);
  EXPECT_STREQ(buf, "/CN=tinycorvCA");
  X509_NAME_oneline(X509_get_subject_name(srv), buf, sizeof buf);
  EXPECT_STREQ(buf, "/O=system:masters/CN=tinycorv");
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_check_ca(srv), 0);
  EXPECT_EQ(X509_verify(srv, X509_get0_pubkey(ca)), 1);
  EXPECT_EQ(X509_check_host(srv, "corvane.default.svc.cluster.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(srv, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(srv, "10.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(srv, "127.0.0.1", 0), 1);
  // 3650 and 365 days of validity.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca), X509_get0_notAfter(ca));
  EXPECT_EQ(days, 3650);
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(srv), X509_get0_notAfter(srv));
  EXPECT_EQ(days, 365);
  auto ips = CertificateIPs(p.PublicKeyCertPath());
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(ips->front(), "10.0.0.1");
  X509_free(ca);
  X509_free(srv);
}

TEST_F(CertsTest, SecondStartReusesEverything) {
  Generate();
  auto before = ReadFile(settings_.paths.PublicKeyCertPath());
  std::string out = Generate();
  EXPECT_NE(out.find("Using these existing CA certs:  "), std::string::npos);
  EXPECT_NE(out.find("Using these existing certs:  "), std::string::npos);
  EXPECT_EQ(*ReadFile(settings_.paths.PublicKeyCertPath()), *before);
}

// The names are taken when a pair is made, never compared later: a pair
// that still fits is kept (clients that trust it go on), with its old names.
TEST_F(CertsTest, ChangedDomainOrAuthorityNameAloneKeepsBothPairs) {
  Generate();
  const CertPaths& p = settings_.paths;
  auto ca_before = ReadFile(p.CAPublicKeyCertPath());
  auto before = ReadFile(p.PublicKeyCertPath());
  settings_.dns_domain = "example.test";
  settings_.ca_common_name = "otherCA";
  std::string out = Generate();
  EXPECT_NE(out.find("Using these existing CA certs:  "), std::string::npos) << out;
  EXPECT_NE(out.find("Using these existing certs:  "), std::string::npos) << out;
  EXPECT_EQ(*ReadFile(p.CAPublicKeyCertPath()), *ca_before);
  EXPECT_EQ(*ReadFile(p.PublicKeyCertPath()), *before);
  X509* ca = Load(p.CAPublicKeyCertPath());
  X509* srv = Load(p.PublicKeyCertPath());
  ASSERT_TRUE(ca && srv);
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(ca), buf, sizeof buf);
  EXPECT_STREQ(buf, "/CN=tinycorvCA");
  EXPECT_EQ(X509_check_host(srv, "corvane.default.svc.cluster.local", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(srv, "corvane.default.svc.example.test", 0, 0, nullptr), 1);
  X509_free(ca);
  X509_free(srv);
}

TEST_F(CertsTest, ReusedKeysAreTightenedToOwnerOnly) {
  Generate();
  const CertPaths& p = settings_.paths;
  for (const std::string& k : {p.CAPrivateKeyCertPath(), p.PrivateKeyCertPath()}) {
    ASSERT_EQ(::chmod(k.c_str(), 0644), 0);
  }
  std::string out = Generate();
  ASSERT_NE(out.find("Using these existing certs:  "), std::string::npos);
  EXPECT_EQ(Mode(p.CAPrivateKeyCertPath()), 0600);
  EXPECT_EQ(Mode(p.PrivateKeyCertPath()), 0600);
  EXPECT_EQ(Mode(p.CAPublicKeyCertPath()), 0644);
}

TEST_F(CertsTest, BrokenServingCertificateIsRemadeWithTheSameKey) {
  Generate();
  auto key = ReadFile(settings_.paths.PrivateKeyCertPath());
  ASSERT_TRUE(WriteFileAtomic(settings_.paths.PublicKeyCertPath(), "no pem here", 0644).ok());
  std::string out = Generate();
  EXPECT_NE(out.find("Regenerating certs because there was an error loading the certificate:  Unable to decode "
                     "certificate."),
            std::string::npos);
  EXPECT_EQ(*ReadFile(settings_.paths.PrivateKeyCertPath()), *key);
  EXPECT_TRUE(CheckCertPair(settings_.paths.PublicKeyCertPath(), settings_.paths.PrivateKeyCertPath(),
                            settings_.paths.CAPublicKeyCertPath())
                  .ok());
}

TEST_F(CertsTest, NewAuthorityForcesANewServingCertificate) {
  Generate();
  std::filesystem::remove(settings_.paths.CAPrivateKeyCertPath());
  std::string out = Generate();
  EXPECT_NE(out.find("Creating CA cert"), std::string::npos);
  EXPECT_NE(out.find("the certificate is not signed by the current authority"), std::string::npos);
  EXPECT_TRUE(CheckCertPair(settings_.paths.PublicKeyCertPath(), settings_.paths.PrivateKeyCertPath(),
                            settings_.paths.CAPublicKeyCertPath())
                  .ok());
}

TEST_F(CertsTest, KeyThatDoesNotMatchItsCertificateIsNotReused) {
  Generate();
  // Swap in the authority's key: it parses, but belongs to another certificate.
  auto other = ReadFile(settings_.paths.CAPrivateKeyCertPath());
  ASSERT_TRUE(WriteFileAtomic(settings_.paths.PrivateKeyCertPath(), *other, 0600).ok());
  std::string out = Generate();
  EXPECT_NE(out.find("the key does not belong to the certificate"), std::string::npos);
  EXPECT_TRUE(CheckCertPair(settings_.paths.PublicKeyCertPath(), settings_.paths.PrivateKeyCertPath(),
                            settings_.paths.CAPublicKeyCertPath())
                  .ok());
}

// The serving certificate lists every host address: one made while the host
// had only some of them is made again, with its key, once more appear.
TEST_F(CertsTest, ServingCertificateIsRemadeWhenTheHostGainsAnAddress) {
  Generate();
  const CertPaths& p = settings_.paths;
  std::ostringstream discard;
  auto host = GetAllIPs(discard);
  ASSERT_TRUE(host.ok());
  if (host->size() < 2) GTEST_SKIP() << "the host shows no address of its own";
  auto key = ReadFile(p.PrivateKeyCertPath());
  ASSERT_TRUE(GenerateSignedCert(p.PublicKeyCertPath(), p.PrivateKeyCertPath(), {"10.0.0.1"},
                                 ServingDNSNames("cluster.local"), p.CAPublicKeyCertPath(), p.CAPrivateKeyCertPath())
                  .ok());
  ASSERT_EQ(*CertificateIPs(p.PublicKeyCertPath()), std::vector<std::string>{"10.0.0.1"});

  std::string out = Generate();
  EXPECT_NE(out.find("Regenerating certs becase an IP is missing:  " + (*host)[1] + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Creating cert with IPs:  [10.0.0.1 " + (*host)[1]), std::string::npos) << out;
  EXPECT_EQ(*CertificateIPs(p.PublicKeyCertPath()), *host);
  EXPECT_EQ(*ReadFile(p.PrivateKeyCertPath()), *key);
  X509* srv = Load(p.PublicKeyCertPath());
  ASSERT_TRUE(srv);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(srv)), 2);
  X509_free(srv);
}

// The cluster's keys are the first PEM block of their file read as a PKCS #1
// RSA key, whatever its label; a key of another kind or form is none.
TEST_F(CertsTest, ClusterKeysAreTheirFirstBlockAsAnRSAKey) {
  Generate();
  const CertPaths& p = settings_.paths;
  auto relabel = [](std::string pem, const std::string& from, const std::string& to) {
    for (size_t at; (at = pem.find(from)) != std::string::npos;) pem.replace(at, from.size(), to);
    return pem;
  };
  auto serving_key = [&] { return base::tls::ParseKeyPEM(*ReadFile(p.PrivateKeyCertPath())); };

  // An RSA block under another label: the key is kept when the certificate is
  // made again.
  const std::string pkcs1 = *ReadFile(p.PrivateKeyCertPath());
  ASSERT_TRUE(WriteFileAtomic(p.PrivateKeyCertPath(), relabel(pkcs1, "RSA PRIVATE KEY", "PRIVATE KEY"), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(p.PublicKeyCertPath(), "no pem here", 0644).ok());
  Generate();
  EXPECT_EQ(*ReadFile(p.PrivateKeyCertPath()), pkcs1);

  // An EC key is no serving key: a new RSA key takes its place.
  auto ec = base::tls::NewECKey("P-256");
  ASSERT_TRUE(ec.ok());
  ASSERT_TRUE(WriteFileAtomic(p.PrivateKeyCertPath(), *base::tls::KeyPEM(ec->get()), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(p.PublicKeyCertPath(), "no pem here", 0644).ok());
  Generate();
  auto replaced = serving_key();
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(EVP_PKEY_get_base_id(replaced->get()), EVP_PKEY_RSA);
  EXPECT_NE(*ReadFile(p.PrivateKeyCertPath()), pkcs1);
  EXPECT_TRUE(CheckCertPair(p.PublicKeyCertPath(), p.PrivateKeyCertPath(), p.CAPublicKeyCertPath()).ok());

  // The authority's key in the PKCS #8 form cannot sign.
  auto ca_key = base::tls::ParseKeyPEM(*ReadFile(p.CAPrivateKeyCertPath()));
  ASSERT_TRUE(ca_key.ok());
  const std::string pkcs8 = (dir_ / "ca-pkcs8.key").string();
  ASSERT_TRUE(WriteFileAtomic(pkcs8, *base::tls::KeyPEM(ca_key->get(), base::tls::KeyForm::kPKCS8), 0600).ok());
  auto s = GenerateSignedCert((dir_ / "a.crt").string(), (dir_ / "a.key").string(), {"10.0.0.1"}, {"x"},
                              p.CAPublicKeyCertPath(), pkcs8);
  EXPECT_EQ(s.message().rfind("Error parsing prive key: decodedSignerKey.Bytes: ", 0), 0u) << s.message();
}

// The store's authority is apart from the cluster's: it signs the store's
// serving certificate and the two client certificates, and nothing else.
TEST_F(CertsTest, StorePairsChainToTheirOwnAuthorityWithTheirUsages) {
  Generate();
  const CertPaths& p = settings_.paths;
  X509* store_ca = Load(p.StoreCA().cert);
  X509* cluster_ca = Load(p.CAPublicKeyCertPath());
  ASSERT_TRUE(store_ca && cluster_ca);
  EXPECT_EQ(X509_check_ca(store_ca), 1);
  struct Case {
    CertPair pair;
    uint32_t eku;
  };
  const Case cases[] = {{p.StoreServer(), XKU_SSL_SERVER | XKU_SSL_CLIENT},
                        {p.StoreAPIServerClient(), XKU_SSL_CLIENT},
                        {p.StoreClient(), XKU_SSL_CLIENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair.cert);
    EXPECT_EQ(Mode(c.pair.cert), 0644);
    EXPECT_EQ(Mode(c.pair.key), 0600);
    X509* leaf = Load(c.pair.cert);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_get_extended_key_usage(leaf), c.eku);
    EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(store_ca)), 1);
    EXPECT_NE(X509_verify(leaf, X509_get0_pubkey(cluster_ca)), 1);
    EXPECT_TRUE(CheckCertPair(c.pair.cert, c.pair.key, p.StoreCA().cert).ok());
    X509_free(leaf);
  }
  // The peer certificate has an authority of its own: no client
  // certificate chains to it, and it opens no client port.
  X509* peer_ca = Load(p.StorePeerCA().cert);
  X509* peer = Load(p.StorePeer().cert);
  ASSERT_TRUE(peer_ca && peer);
  EXPECT_EQ(X509_check_ca(peer_ca), 1);
  EXPECT_EQ(X509_get_extended_key_usage(peer), XKU_SSL_SERVER | XKU_SSL_CLIENT);
  EXPECT_EQ(X509_verify(peer, X509_get0_pubkey(peer_ca)), 1);
  EXPECT_NE(X509_verify(peer, X509_get0_pubkey(store_ca)), 1);
  EXPECT_EQ(Mode(p.StorePeer().key), 0600);
  for (const Case& c : cases) {
    X509* leaf = Load(c.pair.cert);
    EXPECT_NE(X509_verify(leaf, X509_get0_pubkey(peer_ca)), 1) << c.pair.cert;
    X509_free(leaf);
  }
  for (const std::string& path : {p.StoreServer().cert, p.StorePeer().cert}) {
    X509* srv = Load(path);
    EXPECT_EQ(X509_check_ip_asc(srv, "127.0.0.1", 0), 1) << path;
    EXPECT_EQ(X509_check_ip_asc(srv, "::1", 0), 1) << path;
    EXPECT_EQ(X509_check_host(srv, "localhost", 0, 0, nullptr), 1) << path;
    X509_free(srv);
  }
  X509_free(peer);
  X509_free(peer_ca);
  X509_free(store_ca);
  X509_free(cluster_ca);
}

TEST_F(CertsTest, StorePairsAreReusedUntilTheirAuthorityChanges) {
  Generate();
  const CertPaths& p = settings_.paths;
  auto client = ReadFile(p.StoreClient().cert);
  std::string out = Generate();
  EXPECT_NE(out.find("Using these existing store certs:  "), std::string::npos) << out;
  EXPECT_EQ(*ReadFile(p.StoreClient().cert), *client);

  // A broken leaf is remade alone.
  auto server = ReadFile(p.StoreServer().cert);
  ASSERT_TRUE(WriteFileAtomic(p.StoreAPIServerClient().cert, "no pem here", 0644).ok());
  out = Generate();
  EXPECT_NE(out.find("Creating " + p.StoreAPIServerClient().cert + " because Unable to decode certificate."),
            std::string::npos)
      << out;
  EXPECT_EQ(*ReadFile(p.StoreServer().cert), *server);

  // A new authority: every leaf signed by the old one is remade.
  std::filesystem::remove(p.StoreCA().key);
  out = Generate();
  EXPECT_NE(out.find("Creating the store's CA cert because "), std::string::npos) << out;
  for (const CertPair& pair : {p.StoreServer(), p.StoreAPIServerClient(), p.StoreClient()}) {
    EXPECT_TRUE(CheckCertPair(pair.cert, pair.key, p.StoreCA().cert).ok()) << pair.cert;
  }
  EXPECT_NE(*ReadFile(p.StoreClient().cert), *client);

  // The peer authority is apart: remaking it leaves the client side alone.
  auto peer = ReadFile(p.StorePeer().cert);
  client = ReadFile(p.StoreClient().cert);
  std::filesystem::remove(p.StorePeerCA().key);
  out = Generate();
  EXPECT_NE(out.find("Creating the store's peer CA cert because "), std::string::npos) << out;
  EXPECT_TRUE(CheckCertPair(p.StorePeer().cert, p.StorePeer().key, p.StorePeerCA().cert).ok());
  EXPECT_NE(*ReadFile(p.StorePeer().cert), *peer);
  EXPECT_EQ(*ReadFile(p.StoreClient().cert), *client);
}

// A signer that cannot be read carries the step's context; a signer file
// that holds no PEM block at all is reported by that text alone.
TEST_F(CertsTest, SignerFailuresSayWhichStepFailed) {
  Generate();
  const CertPaths& p = settings_.paths;
  const std::string no_block = (dir_ / "no-block.txt").string();
  ASSERT_TRUE(WriteFileAtomic(no_block, "not a PEM text\n", 0600).ok());
  struct Case {
    const char* name;
    std::string cert, key;
    std::string prefix;  // of the message
    bool whole;          // the prefix is the whole message
  };
  const Case cases[] = {
      {"unreadable certificate", (dir_ / "missing.crt").string(), p.CAPrivateKeyCertPath(),
       "Error reading file: signerCertPath: ", false},
      {"certificate without a block", no_block, p.CAPrivateKeyCertPath(), "Unable to decode certificate.", true},
      {"unreadable key", p.CAPublicKeyCertPath(), (dir_ / "missing.key").string(), "Error reading file: signerKeyPath: ",
       false},
      {"key without a block", p.CAPublicKeyCertPath(), no_block, "Unable to decode key.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = GenerateSignedCert((dir_ / "a.crt").string(), (dir_ / "a.key").string(), {"10.0.0.1"}, {"x"}, c.cert,
                                c.key);
    ASSERT_FALSE(s.ok());
    if (c.whole) {
      EXPECT_EQ(s.message(), c.prefix);
    } else {
      EXPECT_EQ(s.message().rfind(c.prefix, 0), 0u) << s.message();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.crt"));
  }
}

// A state directory whose "certs" is a plain file: the authority cannot be
// written, the failure names the directory step, and nothing is left behind.
TEST_F(CertsTest, CertificateDirectoryThatCannotBeMadeIsReportedWithContext) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "certs") << "not a directory";
  std::ostringstream out;
  base::Status s = GenerateCerts(settings_, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("Error creating certificate directory: ", 0), 0u) << s.message();
  EXPECT_NE(out.str().find("Failed to create CA certs:  Error creating certificate directory: "), std::string::npos)
      << out.str();
  EXPECT_FALSE(std::filesystem::exists(settings_.paths.CAPrivateKeyCertPath()));
}

}  // namespace
// Link-local addresses come and go with every pod's veth: a serving
// certificate that listed them was remade at every start.
TEST(ServingAddressesTest, LinkLocalAddressesAreLeftOut) {
  struct Case {
    const char* ip;
    bool link_local;
  } cases[] = {
      {"169.254.0.1", true},  {"169.254.255.254", true}, {"169.253.1.1", false}, {"10.0.0.1", false},
      {"127.0.0.1", false},   {"fe80::1", true},         {"febf::1", true},      {"fec0::1", false},
      {"::1", false},         {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    in6_addr a6{};
    in_addr a4{};
    bool v6 = inet_pton(AF_INET6, c.ip, &a6) == 1;
    ASSERT_TRUE(v6 || inet_pton(AF_INET, c.ip, &a4) == 1) << c.ip;
    EXPECT_EQ(IsLinkLocal(v6 ? AF_INET6 : AF_INET, v6 ? static_cast<void*>(&a6) : static_cast<void*>(&a4)),
              c.link_local)
        << c.ip;
  }
  std::ostringstream out;
  auto ips = GetAllIPs(out);
  ASSERT_TRUE(ips.ok());
  ASSERT_FALSE(ips->empty());
  EXPECT_EQ(ips->front(), "10.0.0.1");
  for (const auto& ip : *ips) EXPECT_NE(ip.rfind("fe80:", 0), 0u) << ip;
}

}  // namespace unicorv::pkg::unicorv
