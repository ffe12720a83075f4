#include "pkg/unicorv/certs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "base/tls/keys_ahead.h"
#include "base/tls/pem.h"
#include "pkg/unicorv/file_util.h"

namespace unicorv::pkg::unicorv {
namespace {

namespace tls = base::tls;

constexpr std::chrono::hours kCAValidity{24 * 3650};
constexpr std::chrono::hours kServingValidity{24 * 365};
constexpr int kRSABits = 2048;

base::Status Wrap(std::string_view context, const base::Status& cause) {
  return cause.WithContext(context);
}

// The first PEM block of a certificate or key text, with the launcher's
// message for text without one.
base::Result<tls::Cert> ParseCert(const std::string& pem) {
  auto c = tls::ParseCertPEM(pem);
  if (!c.ok() && c.status().code() == base::Code::kNotFound) {
    return base::InvalidArgument("Unable to decode certificate.");
  }
  return c;
}

base::Result<tls::Key> ParseKey(const std::string& pem) {
  auto k = tls::ParseKeyPEM(pem);
  if (!k.ok() && k.status().code() == base::Code::kNotFound) return base::InvalidArgument("Unable to decode key.");
  return k;
}

// The content of a text's first PEM block, whatever its label.
std::optional<std::string> FirstBlock(const std::string& pem) {
  std::optional<std::string> der;
  tls::EachPEMBlock(pem, [&](const tls::PEMBlock& b) {
    der = b.der;
    return true;
  });
  return der;
}

// The cluster's RSA keys: the first PEM block, whatever its label, in the
// PKCS #1 form the launcher writes; nothing else (an encrypted or foreign
// key) is taken for one.
base::Result<tls::Key> ParseRSAKey(const std::string& pem) {
  std::optional<std::string> der = FirstBlock(pem);
  if (!der) return base::InvalidArgument("Unable to decode key.");
  return tls::ParseRSAKeyDER(*der);
}

base::Result<tls::Cert> LoadCert(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  return ParseCert(data);
}

// A reused key file keeps whatever mode it was given; a private key
// readable by others is narrowed to the mode the launcher writes keys with.
base::Status TightenKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "opening key file " + path);
  struct stat st{};
  base::Status s;
  if (::fstat(fd, &st) != 0) {
    s = base::ErrnoStatus(errno, "examining key file " + path);
  } else if ((st.st_mode & 07777) != tls::kKeyFileMode && ::fchmod(fd, tls::kKeyFileMode) != 0) {
    s = base::ErrnoStatus(errno, "restricting the mode of key file " + path);
  }
  ::close(fd);
  return s;
}

base::Result<tls::Key> LoadKey(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  return ParseKey(data);
}

// Signs the request's certificate for `key` with `parent_key` (self-signed
// when `parent` is null) and writes key then certificate; the key in the
// "RSA PRIVATE KEY" form the stored files have always had.
base::Status WriteCertsAndKeys(const tls::CertRequest& r, const std::string& cert_path, EVP_PKEY* key,
                               const std::string& key_path, X509* parent, EVP_PKEY* parent_key) {
  auto cert = tls::MakeCert(r, key, parent, parent_key);
  if (!cert.ok()) return Wrap("Error creating certificate", cert.status());
  auto cert_pem = tls::CertPEM(cert->get());
  if (!cert_pem.ok()) return Wrap("Error encoding certificate", cert_pem.status());
  auto key_pem = tls::KeyPEM(key, tls::KeyForm::kTraditional);
  if (!key_pem.ok()) return Wrap("Error encoding key", key_pem.status());

  // Key first: a crash between the two writes then leaves an old certificate
  // that no longer matches its key, which the next start detects and remakes.
  // The directories first, 0755 where they are made (not the umask's).
  if (auto s = MakeDirs(std::filesystem::path(cert_path).parent_path().string(), 0755); !s.ok()) {
    return Wrap("Error creating certificate directory", s);
  }
  if (auto s = MakeDirs(std::filesystem::path(key_path).parent_path().string(), 0755); !s.ok()) {
    return Wrap("Error creating key directory", s);
  }
  if (auto s = WriteFileAtomic(key_path, *key_pem, tls::kKeyFileMode); !s.ok()) {
    return Wrap("Error writing key file", s);
  }
  if (auto s = WriteFileAtomic(cert_path, *cert_pem, tls::kCertFileMode); !s.ok()) {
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

// The store's pairs: an authority and the certificates it signs.
constexpr std::chrono::hours kStoreCAValidity{24 * 3650};
constexpr std::chrono::hours kStoreLeafValidity{24 * 365};
constexpr char kStoreCurve[] = "P-256";

struct StoreLeaf {
  CertPair pair;
  const char* common_name;
  const char* ext_key_usage;
  bool serving;
};

base::Status MakeStoreLeaf(const StoreLeaf& leaf, X509* ca, EVP_PKEY* ca_key) {
  auto key = tls::NewECKey(kStoreCurve);
  if (!key.ok()) return Wrap("Error generating EC key", key.status());
  tls::CertRequest r;
  r.common_name = leaf.common_name;
  r.validity = kStoreLeafValidity;
  r.key_usage = "digitalSignature";
  r.ext_key_usage = leaf.ext_key_usage;
  if (leaf.serving) {
    r.ips = {"127.0.0.1", "::1"};
    r.dns_names = {"localhost"};
  }
  return WriteCertsAndKeys(r, leaf.pair.cert, key->get(), leaf.pair.key, ca, ca_key);
}

CertPair Pair(const std::string& dir, const std::string& name) {
  return {JoinFilePath(dir, name + ".crt"), JoinFilePath(dir, name + ".key")};
}

}  // namespace

std::string CertPaths::CAPublicKeyCertPath() const { return JoinFilePath(directory, "ca.crt"); }
std::string CertPaths::CAPrivateKeyCertPath() const { return JoinFilePath(directory, "ca.key"); }
std::string CertPaths::PublicKeyCertPath() const { return JoinFilePath(directory, "apiserver.crt"); }
std::string CertPaths::PrivateKeyCertPath() const { return JoinFilePath(directory, "apiserver.key"); }
CertPair CertPaths::StoreCA() const { return Pair(directory, "hoard-ca"); }
CertPair CertPaths::StoreServer() const { return Pair(directory, "hoard-server"); }
CertPair CertPaths::StoreAPIServerClient() const { return Pair(directory, "hoard-apiserver-client"); }
CertPair CertPaths::StoreClient() const { return Pair(directory, "hoard-client"); }
CertPair CertPaths::StorePeerCA() const { return Pair(directory, "hoard-peer-ca"); }
CertPair CertPaths::StorePeer() const { return Pair(directory, "hoard-peer"); }

CertPaths CertPathsFor(const std::string& state_directory) {
  return CertPaths{JoinFilePath(state_directory, "certs")};
}

std::vector<std::string> ServingDNSNames(const std::string& dns_domain) {
  return {"corvane.default.svc." + dns_domain, "corvane.default.svc", "corvane.default", "corvane",
          "localhost"};
}

base::Status CheckCertPair(const std::string& cert_path, const std::string& key_path,
                           const std::string& ca_cert_path) {
  UNICORV_ASSIGN_OR_RETURN(tls::Cert cert, LoadCert(cert_path));
  UNICORV_ASSIGN_OR_RETURN(tls::Key key, LoadKey(key_path));
  if (!tls::CheckKeyMatches(cert.get(), key.get()).ok()) {
    return base::InvalidArgument("the key does not belong to the certificate");
  }
  UNICORV_RETURN_IF_ERROR(tls::CheckValidNow(cert.get()));
  if (!ca_cert_path.empty()) {
    auto ca = LoadCert(ca_cert_path);
    if (!ca.ok()) return ca.status().WithContext("loading the authority");
    if (!tls::CheckIssuedBy(cert.get(), ca->get()).ok()) {
      return base::InvalidArgument("the certificate is not signed by the current authority");
    }
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> CertificateIPs(const std::string& cert_path) {
  UNICORV_ASSIGN_OR_RETURN(tls::Cert cert, LoadCert(cert_path));
  return tls::CertIPs(cert.get());
}

bool IsLinkLocal(int family, const void* addr) {
  if (family == AF_INET) {
    uint32_t v = ntohl(static_cast<const in_addr*>(addr)->s_addr);
    return (v & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  }
  if (family == AF_INET6) return IN6_IS_ADDR_LINKLOCAL(static_cast<const in6_addr*>(addr));
  return false;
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
    // A link-local address (every pod's veth end carries one) is no address a
    // client reaches the API server by; listing them remade the serving pair
    // at every start as pods came and went.
    if (IsLinkLocal(family, raw)) continue;
    ips.emplace_back(buf);
  }
  freeifaddrs(list);
  return ips;
}

base::Status GenerateCACert(const std::string& cert_path, const std::string& key_path,
                            const std::string& common_name) {
  auto key = tls::NewRSAKey(kRSABits);
  if (!key.ok()) return Wrap("Error generating rsa key", key.status());
  tls::CertRequest r;
  r.serial = 1;
  r.common_name = common_name;
  r.validity = kCAValidity;
  r.key_usage = "digitalSignature,keyEncipherment,keyCertSign";
  r.ext_key_usage = "clientAuth,serverAuth";
  r.is_ca = true;
  return WriteCertsAndKeys(r, cert_path, key->get(), key_path, nullptr, key->get());
}

namespace {

// An existing serving key is kept when its file's first block parses as an
// RSA key, so clients that pinned it survive a certificate renewal; in every
// other case a new one.
base::Result<tls::Key> LoadOrGeneratePrivateKey(const std::string& key_path) {
  if (auto data = ReadFile(key_path); data.ok()) {
    if (auto existing = ParseRSAKey(*data); existing.ok()) return existing;
  }
  auto fresh = tls::NewRSAKey(kRSABits);
  if (!fresh.ok()) return fresh.status().WithContext("Error generating RSA key");
  return fresh;
}

base::Status SignedCert(const std::string& cert_path, const std::string& key_path,
                        const std::vector<std::string>& ips, const std::vector<std::string>& dns_names,
                        const std::string& signer_cert_path, const std::string& signer_key_path) {
  auto signer_data = ReadFile(signer_cert_path);
  if (!signer_data.ok()) return Wrap("Error reading file: signerCertPath", signer_data.status());
  // A signer file without a PEM block is reported as that alone; only a
  // block that does not parse carries the step's context.
  auto signer = tls::ParseCertPEM(*signer_data);
  if (!signer.ok() && signer.status().code() == base::Code::kNotFound) {
    return base::InvalidArgument("Unable to decode certificate.");
  }
  if (!signer.ok()) return Wrap("Error parsing certificate: decodedSignerCert.Bytes", signer.status());

  auto signer_key_data = ReadFile(signer_key_path);
  if (!signer_key_data.ok()) return Wrap("Error reading file: signerKeyPath", signer_key_data.status());
  std::optional<std::string> signer_key_der = FirstBlock(*signer_key_data);
  if (!signer_key_der) return base::InvalidArgument("Unable to decode key.");
  auto signer_key = tls::ParseRSAKeyDER(*signer_key_der);
  if (!signer_key.ok()) return Wrap("Error parsing prive key: decodedSignerKey.Bytes", signer_key.status());

  tls::CertRequest r;
  r.serial = 2;
  r.common_name = kServingCommonName;
  r.organization = "system:masters";
  r.validity = kServingValidity;
  r.key_usage = "digitalSignature,keyEncipherment";
  r.ext_key_usage = "serverAuth,clientAuth";
  r.ips = ips;
  r.dns_names = dns_names;

  auto key = LoadOrGeneratePrivateKey(key_path);
  if (!key.ok()) return Wrap("Error loading or generating private key: keyPath", key.status());
  return WriteCertsAndKeys(r, cert_path, key->get(), key_path, signer->get(), signer_key->get());
}

}  // namespace

base::Status GenerateSignedCert(const std::string& cert_path, const std::string& key_path,
                                const std::vector<std::string>& ips,
                                const std::vector<std::string>& dns_names,
                                const std::string& signer_cert_path,
                                const std::string& signer_key_path) {
  return SignedCert(cert_path, key_path, ips, dns_names, signer_cert_path, signer_key_path);
}

namespace {

// The cluster's authority and serving pair (the pair needs the authority).
base::Status GenerateServingCerts(const CertSettings& settings, std::ostream& out) {
  const CertPaths& p = settings.paths;
  // Each RSA key takes a good part of a fresh start: the keys the
  // authority and the pair will make are begun at once (the pair needs the
  // authority's certificate, not its key's time).
  tls::MakeRSAKeysAhead(kRSABits, !LoadKey(p.CAPrivateKeyCertPath()).ok() + !LoadKey(p.PrivateKeyCertPath()).ok());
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
    UNICORV_RETURN_IF_ERROR(TightenKeyFile(p.CAPrivateKeyCertPath()));
  }
  UNICORV_ASSIGN_OR_RETURN(std::vector<std::string> ips, GetAllIPs(out));
  if (ShouldGenerateCerts(p, ips, out)) {
    out << "Creating cert with IPs:  " << JoinList(ips) << "\n";
    if (auto s = SignedCert(p.PublicKeyCertPath(), p.PrivateKeyCertPath(), ips, ServingDNSNames(settings.dns_domain),
                            p.CAPublicKeyCertPath(), p.CAPrivateKeyCertPath());
        !s.ok()) {
      out << "Failed to create certs:  " << s.message() << "\n";
      return s;
    }
  } else {
    out << "Using these existing certs:  " << p.PublicKeyCertPath() << " " << p.PrivateKeyCertPath() << "\n";
    UNICORV_RETURN_IF_ERROR(TightenKeyFile(p.PrivateKeyCertPath()));
  }
  return base::OkStatus();
}

}  // namespace

base::Status GenerateCerts(const CertSettings& settings, std::ostream& out) {
  // The store's authorities share nothing with the cluster's: on a fresh
  // state directory their keys are made and written beside the RSA keys'
  // (the start's longest step), and the messages come in the usual order.
  std::ostringstream store_out;
  base::Status store;
  std::jthread store_certs([&] { store = GenerateStoreCerts(settings.paths, store_out); });
  std::ostringstream serving_out;
  base::Status serving = GenerateServingCerts(settings, serving_out);
  store_certs.join();
  out << serving_out.str();
  if (!serving.ok()) return serving;
  out << store_out.str();
  return store;
}

namespace {

// An authority of the store and the leaves it signs, each reused by the
// rules of the header; a new authority remakes its leaves.
base::Status GenerateAuthority(const CertPair& ca_pair, const char* ca_name, const char* what,
                               std::span<const StoreLeaf> leaves, std::ostream& out) {
  if (auto s = CheckCertPair(ca_pair.cert, ca_pair.key, ""); !s.ok()) {
    out << "Creating " << what << " because " << s.message() << "\n";
    auto key = tls::NewECKey(kStoreCurve);
    if (!key.ok()) return Wrap("Error generating EC key", key.status());
    tls::CertRequest r;
    r.common_name = ca_name;
    r.validity = kStoreCAValidity;
    r.key_usage = "digitalSignature,keyCertSign";
    r.ext_key_usage.clear();
    r.is_ca = true;
    if (auto w = WriteCertsAndKeys(r, ca_pair.cert, key->get(), ca_pair.key, nullptr, key->get()); !w.ok()) {
      out << "Failed to create the store's CA cert:  " << w.message() << "\n";
      return w;
    }
  } else {
    UNICORV_RETURN_IF_ERROR(TightenKeyFile(ca_pair.key));
  }
  UNICORV_ASSIGN_OR_RETURN(tls::Cert ca, LoadCert(ca_pair.cert));
  UNICORV_ASSIGN_OR_RETURN(tls::Key ca_key, LoadKey(ca_pair.key));
  std::vector<std::string> reused;
  for (const StoreLeaf& leaf : leaves) {
    if (auto s = CheckCertPair(leaf.pair.cert, leaf.pair.key, ca_pair.cert); s.ok()) {
      UNICORV_RETURN_IF_ERROR(TightenKeyFile(leaf.pair.key));
      reused.push_back(leaf.pair.cert);
      continue;
    } else {
      out << "Creating " << leaf.pair.cert << " because " << s.message() << "\n";
    }
    if (auto s = MakeStoreLeaf(leaf, ca.get(), ca_key.get()); !s.ok()) {
      out << "Failed to create the store's certs:  " << s.message() << "\n";
      return s;
    }
  }
  if (!reused.empty()) out << "Using these existing store certs:  " << JoinList(reused) << "\n";
  return base::OkStatus();
}

}  // namespace

base::Status GenerateStoreCerts(const CertPaths& p, std::ostream& out) {
  // The serving certificate is also the store's own client certificate
  // towards its gRPC port (the JSON gateway dials it), hence clientAuth.
  const StoreLeaf clients[] = {
      {p.StoreServer(), "unicorv-hoard", "serverAuth,clientAuth", true},
      {p.StoreAPIServerClient(), "unicorv-apiserver", "clientAuth", false},
      {p.StoreClient(), "unicorv", "clientAuth", false},
  };
  UNICORV_RETURN_IF_ERROR(GenerateAuthority(p.StoreCA(), "unicorv-hoard-ca", "the store's CA cert", clients, out));
  // Members show the peer certificate both ways: as servers and as clients.
  const StoreLeaf peers[] = {{p.StorePeer(), "unicorv-hoard-peer", "serverAuth,clientAuth", true}};
  return GenerateAuthority(p.StorePeerCA(), "unicorv-hoard-peer-ca", "the store's peer CA cert", peers, out);
}

}  // namespace unicorv::pkg::unicorv
