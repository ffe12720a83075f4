// The launcher's certificate authority and the API server's serving
// certificate, kept under <state dir>/certs and reused across starts while
// they still fit; beside them the store's own authority with the store's
// serving certificate and the client certificates of the API server and of
// the launcher (an operator's), which alone open the store's client port.
//
// A pair is reused only when both files parse, the key belongs to the
// certificate, the certificate is within its validity period and (for the
// serving certificate) it was signed by the current authority; otherwise it is
// made anew. The authority's key, and a serving key kept for a new serving
// certificate, are the first PEM block of their file read as a PKCS #1 RSA
// key. Keys are written before their certificates and every file is
// replaced atomically: an interrupted start leaves at worst an old
// certificate beside a new key, which the next start finds not to match and
// makes anew.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::unicorv {

struct CertPair {
  std::string cert, key;
};

// The serving certificate's subject: the API server shows it to the node
// agent as its client certificate, and the launcher's client configuration
// uses it too.
inline constexpr char kServingCommonName[] = "tinycorv";

struct CertPaths {
  std::string directory;  // <state dir>/certs
  std::string CAPublicKeyCertPath() const;   // ca.crt
  std::string CAPrivateKeyCertPath() const;  // ca.key
  std::string PublicKeyCertPath() const;     // apiserver.crt
  std::string PrivateKeyCertPath() const;    // apiserver.key
  // The store's authority is its own: the cluster's signs certificates for
  // users on request, and none of those may reach the store.
  CertPair StoreCA() const;                  // hoard-ca.crt, hoard-ca.key
  CertPair StoreServer() const;              // hoard-server.crt, .key
  CertPair StoreAPIServerClient() const;     // hoard-apiserver-client.crt, .key
  CertPair StoreClient() const;              // hoard-client.crt, .key (the launcher's)
  // The members' authority for their peer port, apart from the client
  // port's so that no client certificate opens the members' own traffic,
  // and the peer certificate it signs (server and client both).
  CertPair StorePeerCA() const;              // hoard-peer-ca.crt, .key
  CertPair StorePeer() const;                // hoard-peer.crt, .key
};

CertPaths CertPathsFor(const std::string& state_directory);

struct CertSettings {
  CertPaths paths;
  std::string ca_common_name = "tinycorvCA";  // APIServerName
  std::string dns_domain = "cluster.local";
};

// Creates or reuses both certificates, then the store's (GenerateStoreCerts);
// progress lines go to `out`.
base::Status GenerateCerts(const CertSettings& settings, std::ostream& out);

// The store's authority and the three certificates it signs (EC P-256):
// the serving one for 127.0.0.1, ::1 and localhost, and the client ones;
// and the peer authority with the peer certificate (for the same names).
// Each is reused by the rules above; a new authority remakes its own.
base::Status GenerateStoreCerts(const CertPaths& paths, std::ostream& out);

// The serving certificate's addresses: 10.0.0.1 first, then every interface
// address of the host in the order the system lists them, link-local ones
// (IPv4 169.254.0.0/16, IPv6 fe80::/10) left out.
base::Result<std::vector<std::string>> GetAllIPs(std::ostream& out);

// Whether `addr` (an in_addr for AF_INET, an in6_addr for AF_INET6) is link-local.
bool IsLinkLocal(int family, const void* addr);

// The serving certificate's DNS names for `dns_domain`.
std::vector<std::string> ServingDNSNames(const std::string& dns_domain);

base::Status GenerateCACert(const std::string& cert_path, const std::string& key_path,
                            const std::string& common_name);
base::Status GenerateSignedCert(const std::string& cert_path, const std::string& key_path,
                                const std::vector<std::string>& ips,
                                const std::vector<std::string>& dns_names,
                                const std::string& signer_cert_path,
                                const std::string& signer_key_path);

// Why the pair at (cert_path, key_path) may not be reused, or OK. With a
// non-empty `ca_cert_path` the certificate must also be signed by that CA.
base::Status CheckCertPair(const std::string& cert_path, const std::string& key_path,
                           const std::string& ca_cert_path);

// The text forms of the IP addresses a certificate lists, in its order.
base::Result<std::vector<std::string>> CertificateIPs(const std::string& cert_path);

}  // namespace unicorv::pkg::unicorv
