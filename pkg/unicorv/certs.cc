#include "pkg/unicorv/certs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <set>

#include "pkg/unicorv/file_util.h"

namespace unicorv::pkg::unicorv {
namespace {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr long kCADays = 3650;
constexpr long kServingDays = 365;

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

base::Status Wrap(std::string_view context, const base::Status& cause) {
  return cause.WithContext(context);
}

base::Status SSLFailure(std::string_view context) {
  return base::Internal(std::string(context) + ": " + OpenSSLError());
}

// The first PEM block of `data`: its type label and DER bytes.
bool FirstPemBlock(const std::string& data, std::string* type, std::string* der) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  if (!PEM_read_bio(bio.get(), &name, &header, &bytes, &len)) {
    ERR_clear_error();
    return false;
  }
  *type = name;
  der->assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  return true;
}

base::Result<X509Ptr> ParseCertificateDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::InvalidArgument("x509: malformed certificate: " + OpenSSLError());
  return cert;
}

// Reads a file and parses its first PEM block as a certificate.
base::Result<X509Ptr> LoadCert(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  std::string type, der;
  if (!FirstPemBlock(data, &type, &der)) return base::InvalidArgument("Unable to decode certificate.");
  return ParseCertificateDer(der);
}

// Parses PKCS#1 DER as an RSA private key.
base::Result<PkeyPtr> ParsePKCS1(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                        OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (!ctx) return base::Internal("x509: " + OpenSSLError());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &len);
  OSSL_DECODER_CTX_free(ctx);
  if (!ok || !key) {
    ERR_clear_error();
    return base::InvalidArgument("x509: failed to parse private key");
  }
  return PkeyPtr(key);
}

base::Result<PkeyPtr> LoadKey(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  std::string type, der;
  if (!FirstPemBlock(data, &type, &der)) return base::InvalidArgument("Unable to decode key.");
  return ParsePKCS1(der);
}

base::Result<PkeyPtr> NewRSAKey() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return base::Internal(OpenSSLError());
  return key;
}

base::Result<std::string> EncodeCertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return base::Internal(OpenSSLError());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// PEM "RSA PRIVATE KEY" holding the PKCS#1 form.
base::Result<std::string> EncodeKeyPem(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  if (!ctx) return base::Internal(OpenSSLError());
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return base::Internal(OpenSSLError());
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct Template {
  long serial = 0;
  std::string common_name;
  std::string organization;
  long days = 0;
  std::string key_usage;
  std::string ext_key_usage;
  bool is_ca = false;
  std::vector<std::string> ips;
  std::vector<std::string> dns_names;
};

// Signs the template's certificate for `key` with `parent_key` (self-signed
// when `parent` is null) and writes key then certificate.
base::Status WriteCertsAndKeys(const Template& t, const std::string& cert_path, EVP_PKEY* key,
                               const std::string& key_path, X509* parent, EVP_PKEY* parent_key) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), t.serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!t.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(t.organization.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(t.common_name.c_str()), -1, -1, 0);
  X509* issuer = parent ? parent : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), t.days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);

  std::string san;
  for (const auto& ip : t.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  for (const auto& dns : t.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
  bool ok = AddExtension(cert.get(), issuer, NID_key_usage, "critical," + t.key_usage) &&
            AddExtension(cert.get(), issuer, NID_ext_key_usage, t.ext_key_usage) &&
            AddExtension(cert.get(), issuer, NID_basic_constraints,
                         t.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            (san.empty() || AddExtension(cert.get(), issuer, NID_subject_alt_name, san));
  if (!ok) return SSLFailure("Error creating certificate");
  if (X509_sign(cert.get(), parent_key, EVP_sha256()) <= 0) return SSLFailure("Error creating certificate");

  auto cert_pem = EncodeCertPem(cert.get());
  if (!cert_pem.ok()) return Wrap("Error encoding certificate", cert_pem.status());
  auto key_pem = EncodeKeyPem(key);
  if (!key_pem.ok()) return Wrap("Error encoding key", key_pem.status());

  // Key first: a crash between the two writes then leaves an old certificate
  // that no longer matches its key, which the next start detects and remakes.
  if (auto s = WriteFileAtomic(key_path, *key_pem, 0600); !s.ok()) return Wrap("Error writing key file", s);
  if (auto s = WriteFileAtomic(cert_path, *cert_pem, 0644); !s.ok()) {
    return Wrap("Error writing certificate to cert path", s);
  }
  return base::OkStatus();
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

bool ShouldGenerateCACerts(const CertPaths& p, std::ostream& out) {
  if (!CanReadFile(p.CAPublicKeyCertPath()) || !CanReadFile(p.CAPrivateKeyCertPath())) {
    out << "Regenerating CA certs because the files aren't readable\n";
    return true;
  }
  if (auto s = CheckCertPair(p.CAPublicKeyCertPath(), p.CAPrivateKeyCertPath(), ""); !s.ok()) {
    out << "Regenerating CA certs because there was an error loading the certificate:  " << s.message() << "\n";
    return true;
  }
  return false;
}

bool ShouldGenerateCerts(const CertPaths& p, const std::vector<std::string>& ips, std::ostream& out) {
  if (!CanReadFile(p.PublicKeyCertPath()) || !CanReadFile(p.PrivateKeyCertPath())) {
    out << "Regenerating certs because the files aren't readable\n";
    return true;
  }
  if (auto s = CheckCertPair(p.PublicKeyCertPath(), p.PrivateKeyCertPath(), p.CAPublicKeyCertPath());
      !s.ok()) {
    out << "Regenerating certs because there was an error loading the certificate:  " << s.message() << "\n";
    return true;
  }
  auto have = CertificateIPs(p.PublicKeyCertPath());
  std::set<std::string> present(have->begin(), have->end());
  for (const auto& ip : ips) {
    if (!present.count(ip)) {
      out << "Regenerating certs becase an IP is missing:  " << ip << "\n";
      return true;
    }
  }
  return false;
}

}  // namespace

std::string CertPaths::CAPublicKeyCertPath() const { return JoinPath(directory, "ca.crt"); }
std::string CertPaths::CAPrivateKeyCertPath() const { return JoinPath(directory, "ca.key"); }
std::string CertPaths::PublicKeyCertPath() const { return JoinPath(directory, "apiserver.crt"); }
std::string CertPaths::PrivateKeyCertPath() const { return JoinPath(directory, "apiserver.key"); }

CertPaths CertPathsFor(const std::string& state_directory) {
  return CertPaths{JoinPath(state_directory, "certs")};
}

std::vector<std::string> ServingDNSNames(const std::string& dns_domain) {
  return {"corvane.default.svc." + dns_domain, "corvane.default.svc", "corvane.default", "corvane",
          "localhost"};
}

base::Status CheckCertPair(const std::string& cert_path, const std::string& key_path,
                           const std::string& ca_cert_path) {
  UNICORV_ASSIGN_OR_RETURN(X509Ptr cert, LoadCert(cert_path));
  UNICORV_ASSIGN_OR_RETURN(PkeyPtr key, LoadKey(key_path));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::InvalidArgument("the key does not belong to the certificate");
  }
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) {
    return base::InvalidArgument("the certificate is not valid yet");
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
    return base::InvalidArgument("the certificate has expired");
  }
  if (!ca_cert_path.empty()) {
    auto ca = LoadCert(ca_cert_path);
    if (!ca.ok()) return ca.status().WithContext("loading the authority");
    EVP_PKEY* ca_key = X509_get0_pubkey(ca->get());
    if (X509_check_issued(ca->get(), cert.get()) != X509_V_OK || !ca_key ||
        X509_verify(cert.get(), ca_key) != 1) {
      ERR_clear_error();
      return base::InvalidArgument("the certificate is not signed by the current authority");
    }
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> CertificateIPs(const std::string& cert_path) {
  UNICORV_ASSIGN_OR_RETURN(X509Ptr cert, LoadCert(cert_path));
  std::vector<std::string> ips;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = n->d.iPAddress;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ip->length == 4) inet_ntop(AF_INET, ip->data, buf, sizeof buf);
    else if (ip->length == 16) inet_ntop(AF_INET6, ip->data, buf, sizeof buf);
    else continue;
    ips.emplace_back(buf);
  }
  GENERAL_NAMES_free(names);
  return ips;
}

base::Result<std::vector<std::string>> GetAllIPs(std::ostream& out) {
  std::vector<std::string> ips = {"10.0.0.1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::ErrnoStatus(errno, "listing interface addresses");
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;  // link-layer entries carry no IP
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    inet_ntop(family, raw, buf, sizeof buf);
    if (!a->ifa_netmask) {
      out << "Skipping:  " << buf << "\n";
      continue;
    }
    ips.emplace_back(buf);
  }
  freeifaddrs(list);
  return ips;
}

base::Status GenerateCACert(const std::string& cert_path, const std::string& key_path,
                            const std::string& common_name) {
  auto key = NewRSAKey();
  if (!key.ok()) return Wrap("Error generating rsa key", key.status());
  Template t;
  t.serial = 1;
  t.common_name = common_name;
  t.days = kCADays;
  t.key_usage = "digitalSignature,keyEncipherment,keyCertSign";
  t.ext_key_usage = "clientAuth,serverAuth";
  t.is_ca = true;
  return WriteCertsAndKeys(t, cert_path, key->get(), key_path, nullptr, key->get());
}

base::Status GenerateSignedCert(const std::string& cert_path, const std::string& key_path,
                                const std::vector<std::string>& ips,
                                const std::vector<std::string>& dns_names,
                                const std::string& signer_cert_path,
                                const std::string& signer_key_path) {
  auto signer_data = ReadFile(signer_cert_path);
  if (!signer_data.ok()) return Wrap("Error reading file: signerCertPath", signer_data.status());
  std::string type, der;
  if (!FirstPemBlock(*signer_data, &type, &der)) return base::InvalidArgument("Unable to decode certificate.");
  auto signer = ParseCertificateDer(der);
  if (!signer.ok()) return Wrap("Error parsing certificate: decodedSignerCert.Bytes", signer.status());

  auto signer_key_data = ReadFile(signer_key_path);
  if (!signer_key_data.ok()) return Wrap("Error reading file: signerKeyPath", signer_key_data.status());
  if (!FirstPemBlock(*signer_key_data, &type, &der)) return base::InvalidArgument("Unable to decode key.");
  auto signer_key = ParsePKCS1(der);
  if (!signer_key.ok()) return Wrap("Error parsing prive key: decodedSignerKey.Bytes", signer_key.status());

  Template t;
  t.serial = 2;
  t.common_name = "tinycorv";
  t.organization = "system:masters";
  t.days = kServingDays;
  t.key_usage = "digitalSignature,keyEncipherment";
  t.ext_key_usage = "serverAuth,clientAuth";
  t.ips = ips;
  t.dns_names = dns_names;

  // An existing serving key is kept when it parses, so clients that pinned it
  // survive a certificate renewal.
  PkeyPtr key;
  if (auto existing = LoadKey(key_path); existing.ok()) {
    key = std::move(existing).value();
  } else {
    auto fresh = NewRSAKey();
    if (!fresh.ok()) {
      return Wrap("Error loading or generating private key: keyPath", fresh.status().WithContext("Error generating RSA key"));
    }
    key = std::move(fresh).value();
  }
  return WriteCertsAndKeys(t, cert_path, key.get(), key_path, signer->get(), signer_key->get());
}

base::Status GenerateCerts(const CertSettings& settings, std::ostream& out) {
  const CertPaths& p = settings.paths;
  if (ShouldGenerateCACerts(p, out)) {
    out << "Creating CA cert\n";
    if (auto s = GenerateCACert(p.CAPublicKeyCertPath(), p.CAPrivateKeyCertPath(), settings.ca_common_name);
        !s.ok()) {
      out << "Failed to create CA certs:  " << s.message() << "\n";
      return s;
    }
  } else {
    out << "Using these existing CA certs:  " << p.CAPublicKeyCertPath() << " " << p.CAPrivateKeyCertPath()
        << "\n";
  }
  UNICORV_ASSIGN_OR_RETURN(std::vector<std::string> ips, GetAllIPs(out));
  if (ShouldGenerateCerts(p, ips, out)) {
    out << "Creating cert with IPs:  " << JoinList(ips) << "\n";
    if (auto s = GenerateSignedCert(p.PublicKeyCertPath(), p.PrivateKeyCertPath(), ips,
                                    ServingDNSNames(settings.dns_domain), p.CAPublicKeyCertPath(),
                                    p.CAPrivateKeyCertPath());
        !s.ok()) {
      out << "Failed to create certs:  " << s.message() << "\n";
      return s;
    }
  } else {
    out << "Using these existing certs:  " << p.PublicKeyCertPath() << " " << p.PrivateKeyCertPath() << "\n";
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::unicorv
