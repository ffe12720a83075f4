/*
 * Drives CAFileSigner and the handler from NewSignHandler end to end: a throwaway CA is written to
 * disk as PEM, a request is built with its own key, and the issued certificate is parsed back and
 * examined with OpenSSL. The fixture supplies the CA files, the requests and a fake clock, so
 * validity times can be compared exactly. Signer tests cover what is issued, what is refused and
 * the forms the CA files may take. Handler tests replace the status writer with small fakes, which
 * show whether a certificate was written and how a failure is worded.
 */
#include "pkg/controller/certificates/signer/signer.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"
#include "pkg/controller/certificates/csr.h"

namespace unicorv::pkg::controller::certificates::signer {
namespace {

using namespace std::chrono_literals;

// The two paths are what the signer reads; cert is the same certificate kept in memory, so that a
// test can check issuance without parsing the file again.
struct CA {
  std::string cert_file, key_file;
  base::tls::Cert cert;
};

class SignerTest : public ::testing::Test {
 protected:
  // Takes the key over and drops it on return, so afterwards the private key exists only in
  // key_file; a test that needs it again reads it from there. Files are named after name, so a
  // second call with the same name in one test replaces the first pair.
  CA MakeCA(base::tls::Key key, const std::string& name) {
    base::tls::CertRequest r;
    r.common_name = "cluster-ca";
    r.is_ca = true;
    r.key_usage = "digitalSignature,keyEncipherment,keyCertSign";
    r.ext_key_usage = "";
    auto cert = *base::tls::MakeCert(r, key.get());
    CA ca{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key", nullptr};
    EXPECT_TRUE(base::WriteFileAtomic(ca.cert_file, *base::tls::CertPEM(cert.get()), 0600).ok());
    EXPECT_TRUE(base::WriteFileAtomic(ca.key_file, *base::tls::KeyPEM(key.get()), 0600).ok());
    ca.cert = std::move(cert);
    return ca;
  }

  // The static key is generated on the first call and shared by every later request in the
  // process, which saves a key generation each time. It is unrelated to the CA's key, and being
  // P-256 it does not hint at the digest a P-384 or RSA authority should use.
  static std::string Request(const std::vector<std::string>& dns, const std::vector<std::string>& emails,
                             const std::vector<std::string>& ips) {
    static auto key = *base::tls::NewECKey("P-256");
    ParsedCSR want;
    want.common_name = "system:node:n1";
    want.organizations = {"system:nodes"};
    want.dns_names = dns;
    want.email_addresses = emails;
    want.ip_addresses = ips;
    return *NewCSRPEM(want, key.get());
  }

  ::unicorv::base::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are constructed in
  // declaration order.
  std::string dir_ = tmp_.path();
  // 25 s before a minute: the validity starts from that minute.
  base::clock::FakeClock clock_{base::clock::Time(std::chrono::seconds(1700000085))};
};

// Lists the certificate's subject alternative names of one kind, in certificate order. An IP
// address is given only by its length, so an IPv4 address reads "4 bytes" and an IPv6 one "16
// bytes"; the address itself is not compared.
std::vector<std::string> Names(X509* cert, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // names is null when the certificate has no such extension; the loop is then skipped and the
  // result is empty, which is what the checks for absent e-mail names accept.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != type) continue;
    if (type == GEN_IPADD) {
      out.push_back(std::to_string(ASN1_STRING_length(n->d.iPAddress)) + " bytes");
    } else {
      // Reads the IA5 member of the union, which is the valid one for DNS and e-mail names.
      // Another type passed in would need its own branch.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.ia5)));
    }
  }
  // The decoded list belongs to the caller, and n pointed into it; the strings in out are copies,
  // so they outlive this call. Freeing null does nothing.
  GENERAL_NAMES_free(names);
  return out;
}

// Runs one request through two kinds of CA key, because the signature algorithm must follow the
// authority's key: RSA 2048 gives SHA-256 and P-384 gives SHA-384, though the request's key is
// P-256 both times.
TEST_F(SignerTest, IssuesWhatTheRequestAsksForFromTheCA) {
  struct Case {
    std::string name;
    base::tls::Key key;
    int signature_nid;
  };
  std::vector<Case> cases;
  cases.push_back({"rsa 2048", *base::tls::NewRSAKey(2048), NID_sha256WithRSAEncryption});
  cases.push_back({"ecdsa p-384", *base::tls::NewECKey("P-384"), NID_ecdsa_with_SHA384});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = MakeCA(std::move(c.key), "ca");
    auto signer = CAFileSigner::New(ca.cert_file, ca.key_file, 8760h, &clock_);
    ASSERT_TRUE(signer.ok()) << signer.status().message();
    // The e-mail address and the unknown usage are there to be left out. An unknown usage beside
    // known ones is skipped; a request is refused when no known one remains, as
    // RefusesWhatCannotBeSigned shows.
    auto pem = (*signer)->Sign(Request({"n1.example"}, {"n1@example.com"}, {"10.0.0.1"}),
                               {"digital signature", "key encipherment", "client auth", "unknown usage"});
    ASSERT_TRUE(pem.ok()) << pem.status().message();
    auto cert = *base::tls::ParseCertPEM(*pem);
    EXPECT_TRUE(base::tls::CheckIssuedBy(cert.get(), ca.cert.get()).ok());
    EXPECT_EQ(X509_get_signature_nid(cert.get()), c.signature_nid);

    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn));
    EXPECT_STREQ(cn, "system:node:n1");
    EXPECT_EQ(Names(cert.get(), GEN_DNS), std::vector<std::string>{"n1.example"});
    EXPECT_EQ(Names(cert.get(), GEN_IPADD), std::vector<std::string>{"4 bytes"});
    EXPECT_TRUE(Names(cert.get(), GEN_EMAIL).empty());  // never copied

    // Compared for equality, so an extra usage bit fails as well as a missing one. OpenSSL returns
    // UINT32_MAX when the extension is absent, so this also proves it is present; the next check
    // works the same way.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
    EXPECT_NE(X509_get0_authority_key_id(cert.get()), nullptr);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    // An upper bound and not an equality: leading zero bytes are not stored, so a random 20-byte
    // serial is now and then shorter.
    EXPECT_LE(ASN1_STRING_length(serial), 20);
    // ASN1_INTEGER keeps the magnitude in its bytes and the sign in its type, so the sign has to
    // be read here.
    EXPECT_NE(serial->type, V_ASN1_NEG_INTEGER);

    int days = 0, secs = 0;
    ASN1_TIME* start = ASN1_TIME_new();
    // 1700000100 is a whole minute (28333335 * 60), and the fake clock's 1700000085 is rounded up
    // to it. Less 300 s, notBefore must be 1699999800.
    ASN1_TIME_set(start, 1700000100 - 300);
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, start, X509_get0_notBefore(cert.get())));
    // ASN1_TIME_diff gives both parts the same sign, so they cannot cancel out and a sum of 0
    // means equal times.
    EXPECT_EQ(days * 86400 + secs, 0);
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    // 8760 h / 24 = 365 days, counted from the backdated start: the 5 minutes move the whole
    // period and do not lengthen it.
    EXPECT_EQ(days, 365);
    EXPECT_EQ(secs, 0);
    ASN1_TIME_free(start);
  }
}

TEST_F(SignerTest, EachRequestedNameIsOneNameOfTheCertificate) {
  auto ca = MakeCA(*base::tls::NewECKey("P-256"), "ca");
  auto signer = CAFileSigner::New(ca.cert_file, ca.key_file, 8760h, &clock_);
  ASSERT_TRUE(signer.ok()) << signer.status().message();
  // Names that read as more names, or as other kinds, when taken as text.
  const std::vector<std::string> dns = {"n1.example,IP:10.9.9.9", "n2.example,email:x@example.com",
                                        "n3.example,DNS:other.example"};
  auto pem = (*signer)->Sign(Request(dns, {}, {"10.0.0.1"}), {"server auth"});
  ASSERT_TRUE(pem.ok()) << pem.status().message();
  auto cert = *base::tls::ParseCertPEM(*pem);
  EXPECT_EQ(Names(cert.get(), GEN_DNS), dns);
  EXPECT_EQ(Names(cert.get(), GEN_IPADD), std::vector<std::string>{"4 bytes"});
  EXPECT_TRUE(Names(cert.get(), GEN_EMAIL).empty());
}

TEST_F(SignerTest, RefusesWhatCannotBeSigned) {
  auto ca = MakeCA(*base::tls::NewECKey("P-256"), "ca");
  auto signer = *CAFileSigner::New(ca.cert_file, ca.key_file, 1h, &clock_);
  EXPECT_FALSE(signer->Sign(Request({}, {}, {}), {"no such usage"}).ok());
  EXPECT_FALSE(signer->Sign("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {"client auth"}).ok());
  // A request whose self-signature does not verify.
  std::string tampered = Request({}, {}, {});
  // An 'A' turns into 'B' and anything else into 'A', so the character is certain to change
  // whatever the random signature and key made of the request.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(signer->Sign(tampered, {"client auth"}).ok());
}

TEST_F(SignerTest, UnreadableCAFilesAreNamed) {
  auto ca = MakeCA(*base::tls::NewECKey("P-256"), "ca");
  // No clock is passed in this test, since every New in it is expected to fail before anything is
  // signed.
  auto missing = CAFileSigner::New(dir_ + "/none.pem", ca.key_file, 1h);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("error reading CA cert file \"" + dir_ + "/none.pem\""), std::string::npos);
  // The key file's own text; a name is shown escaped, so an odd one cannot
  // pass for another or break the line.
  auto nokeyfile = CAFileSigner::New(ca.cert_file, dir_ + "/no\"ne\n.key", 1h);
  ASSERT_FALSE(nokeyfile.ok());
  // rfind from position 0 can match only at the start, so this is a prefix check; the cause after
  // the colon is left open.
  EXPECT_EQ(nokeyfile.status().message().rfind("error reading CA key file \"" + dir_ + "/no\\\"ne\\n.key\": ", 0), 0u)
      << nokeyfile.status().message();
  auto two = dir_ + "/two.pem";
  // The same certificate twice still counts as two: the file must hold a single one, not merely
  // agree with itself.
  auto one = *base::ReadFile(ca.cert_file);
  ASSERT_TRUE(base::WriteFileAtomic(two, one + one, 0600).ok());
  auto bad = CAFileSigner::New(two, ca.key_file, 1h);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("error parsing CA cert file"), std::string::npos);
  // A readable PEM file without a key block, so the failure comes from looking for the key and not
  // from reading the file.
  auto nokey = CAFileSigner::New(ca.cert_file, ca.cert_file, 1h);
  ASSERT_FALSE(nokey.ok());
  EXPECT_EQ(nokey.status().message(), "Malformed private key no private key in the file");
  // A key that is neither RSA nor ECDSA.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_TRUE(ed);
  const std::string ed_file = dir_ + "/ed.key";
  // PKCS #8 is needed because Ed25519 keys have no traditional PEM form.
  ASSERT_TRUE(base::WriteFileAtomic(ed_file, *base::tls::KeyPEM(ed.get(), base::tls::KeyForm::kPKCS8), 0600).ok());
  auto other = CAFileSigner::New(ca.cert_file, ed_file, 1h);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().message(), "Malformed private key the key is neither RSA nor ECDSA");
}

// Collects what an OpenSSL PEM writer puts out. The memory still belongs to the BIO, so it is
// copied into the string before the BIO is freed on return.
std::string PEMOf(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(b.get()), 1);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The authority's files in their other forms: a key encrypted under the
// pass phrase of the environment, and a certificate in a PKCS #7 bundle,
// which must hold exactly one.
TEST_F(SignerTest, CAFilesInTheirOtherForms) {
  auto key = *base::tls::NewRSAKey(2048);
  auto ca = MakeCA(std::move(key), "ca");
  // MakeCA consumed the key, so it is read back: once to write the encrypted copy, and at the end
  // to verify signatures.
  auto priv = *base::tls::ParseKeyPEM(*base::ReadFile(ca.key_file));
  const std::string pass = "s3cret";
  const std::string encrypted = dir_ + "/encrypted.key";
  ASSERT_TRUE(base::WriteFileAtomic(encrypted, PEMOf([&](BIO* b) {
                                      return PEM_write_bio_PrivateKey_traditional(
                                          b, priv.get(), EVP_aes_128_cbc(),
                                          reinterpret_cast<const unsigned char*>(pass.data()),
                                          static_cast<int>(pass.size()), nullptr, nullptr);
                                    }),
                                    0600)
                  .ok());
  // Builds a PKCS #7 bundle that carries certificates and no signer. The type must be set first,
  // as certificates can be added only to a signed type; adding takes its own reference, so ca.cert
  // stays usable.
  auto bundle = [&](int certs) {
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
    EXPECT_EQ(PKCS7_set_type(p7.get(), NID_pkcs7_signed), 1);
    EXPECT_EQ(PKCS7_content_new(p7.get(), NID_pkcs7_data), 1);
    for (int i = 0; i < certs; ++i) EXPECT_EQ(PKCS7_add_certificate(p7.get(), ca.cert.get()), 1);
    std::string file = dir_ + "/bundle" + std::to_string(certs) + ".p7";
    EXPECT_TRUE(
        base::WriteFileAtomic(file, PEMOf([&](BIO* b) { return PEM_write_bio_PKCS7(b, p7.get()); }), 0600).ok());
    return file;
  };
  struct Case {
    const char* what;
    std::string cert_file, key_file;
    const char* pass;  // null: none in the environment
    std::string error;  // empty: signs
  } cases[] = {
      {"encrypted key, pass phrase given", ca.cert_file, encrypted, "s3cret", ""},
      {"encrypted key, no pass phrase", ca.cert_file, encrypted, nullptr,
       std::string("Malformed private key the key is encrypted and ") + kPassPhraseEnv + " holds no pass phrase"},
      {"encrypted key, wrong pass phrase", ca.cert_file, encrypted, "other",
       std::string("Malformed private key the key cannot be decrypted with the pass phrase of ") + kPassPhraseEnv +
           ": "},
      {"bundle of one", bundle(1), ca.key_file, nullptr, ""},
      {"bundle of two", bundle(2), ca.key_file, nullptr, "error parsing CA cert file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pass) {
      ::setenv(kPassPhraseEnv, c.pass, 1);
    } else {
      ::unsetenv(kPassPhraseEnv);
    }
    // The environment is shared by the whole process, so the variable is set or cleared just
    // before New and cleared right after, ahead of any assertion that could return early. Sign
    // then succeeds without it: the pass phrase is needed only while the key is loaded.
    auto signer = CAFileSigner::New(c.cert_file, c.key_file, 1h, &clock_);
    ::unsetenv(kPassPhraseEnv);
    if (!c.error.empty()) {
      ASSERT_FALSE(signer.ok());
      // A substring match, because some messages go on with a path or a cause that the table does
      // not spell out.
      EXPECT_NE(signer.status().message().find(c.error), std::string::npos) << signer.status().message();
      continue;
    }
    ASSERT_TRUE(signer.ok()) << signer.status().message();
    auto pem = (*signer)->Sign(Request({}, {}, {}), {"client auth"});
    ASSERT_TRUE(pem.ok()) << pem.status().message();
    auto cert = base::tls::ParseCertPEM(*pem);
    ASSERT_TRUE(cert.ok());
    // Verified with the plain key read earlier, which proves that the encrypted file yielded that
    // very key.
    EXPECT_EQ(X509_verify(cert->get(), priv.get()), 1) << "not signed with the authority's key";
  }
}

// Accepts every write and keeps a copy of the request, so a test can count the writes and look at
// the certificate in the status.
class FakeStatus final : public SignerAPI {
 public:
  Error UpdateStatus(const capi::CertificateSigningRequest& csr) override {
    base::MutexLock l(mu_);
    written.push_back(csr);
    return {};
  }
  base::Mutex mu_;
  std::vector<capi::CertificateSigningRequest> written GUARDED_BY(mu_);
};

// Passes four sets of conditions through one handler. Only the last, approved and not denied, may
// reach the status writer; a denial outweighs an approval beside it.
TEST_F(SignerTest, SignsOnlyApprovedRequests) {
  auto ca = MakeCA(*base::tls::NewECKey("P-256"), "ca");
  auto signer = *CAFileSigner::New(ca.cert_file, ca.key_file, 1h, &clock_);
  auto api = std::make_shared<FakeStatus>();
  auto handle = NewSignHandler(signer, api);
  for (std::vector<std::string> conds :
       {std::vector<std::string>{}, {"Denied"}, {"Approved", "Denied"}, {"Approved"}}) {
    capi::CertificateSigningRequest csr;
    csr.ObjectMeta.Name = "r";
    csr.Spec.Request = machinery::reflect::Bytes(Request({}, {}, {}));
    csr.Spec.Usages = std::vector<std::string>{"client auth"};
    for (const auto& t : conds) {
      capi::CertificateSigningRequestCondition c;
      c.Type = t;
      csr.Status.Conditions.push_back(c);
    }
    // An unapproved request is not an error: the handler returns an empty Error for it too, so
    // nothing would be retried.
    EXPECT_FALSE(handle(csr));
  }
  base::MutexLock l(api->mu_);
  ASSERT_EQ(api->written.size(), 1u);
  EXPECT_TRUE(base::tls::ParseCertPEM(api->written[0].Status.Certificate.data).ok());
}


// Each failing step comes back to the framework with its own prefix, the
// cause after it, so the retries' log lines say which step failed.
TEST_F(SignerTest, HandlerFailuresNameTheirStep) {
  class RefusedStatus final : public SignerAPI {
   public:
    Error UpdateStatus(const capi::CertificateSigningRequest&) override {
      return Error(base::FailedPrecondition("the object has been modified"));
    }
  };
  auto ca = MakeCA(*base::tls::NewECKey("P-256"), "ca");
  auto signer = *CAFileSigner::New(ca.cert_file, ca.key_file, 1h, &clock_);
  struct Case {
    const char* what;
    std::vector<std::string> usages;
    std::shared_ptr<SignerAPI> api;
    std::string error;
  } cases[] = {
      {"no usage it knows", {"no such usage"}, std::make_shared<FakeStatus>(),
       "error auto signing csr: no key usage available"},
      {"the status write refused", {"client auth"}, std::make_shared<RefusedStatus>(),
       "error updating signature for csr: the object has been modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capi::CertificateSigningRequest csr;
    csr.ObjectMeta.Name = "r";
    csr.Spec.Request = machinery::reflect::Bytes(Request({}, {}, {}));
    csr.Spec.Usages = c.usages;
    capi::CertificateSigningRequestCondition approved;
    approved.Type = "Approved";
    csr.Status.Conditions.push_back(approved);
    Error e = NewSignHandler(signer, c.api)(csr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.error);
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::certificates::signer
