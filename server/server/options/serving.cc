/*
 * Turns the HTTPS options into the SecureServingInfo that the Config carries, reading and checking
 * certificates on the way. After flags are parsed, Validate reports bad ports and addresses, and
 * MaybeDefaultWithSelfSignedCerts can supply a certificate pair on disk. That step must precede
 * ApplyTo, because it only sets file paths, which ApplyServingInfo later loads. ApplyTo then adds
 * an in-memory certificate and a client configuration for the server's connections to itself. A
 * port of 0 turns the whole path off.
 */
#include "server/server/options/serving.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"
#include "client/util/cert/cert.h"
#include "client/util/cert/io.h"
#include "machinery/util/net/interface.h"
#include "machinery/util/uuid/uuid.h"
#include "server/server/cipher_suites.h"

namespace unicorv::server::server::options {
namespace {

namespace net = machinery::util::net;
namespace cert = client::util::cert;
using base::strings::Quote;

// The path operator adds a separator only where one is missing: "/a" and "/a/" both give "/a/b"
// for file "b". An empty directory gives the bare file name, relative to the working directory.
std::string Join(const std::string& dir, const std::string& file) {
  return (std::filesystem::path(dir) / file).string();
}

// Reads and parses a certificate chain and its key, so a bad pair fails
// configuration rather than serving. The parsed text is what is served.
base::Result<CertKeyFiles> LoadPair(const std::string& cert_file, const std::string& key_file) {
  UNICORV_ASSIGN_OR_RETURN(std::string cert_pem, base::ReadFile(cert_file));
  UNICORV_ASSIGN_OR_RETURN(std::string key_pem, base::ReadFile(key_file));
  UNICORV_ASSIGN_OR_RETURN(auto certs, base::tls::ParseCertsPEM(cert_pem));
  // Input can parse without error and still hold no certificate; the check must come before
  // certs[0] is used below.
  if (certs.empty()) return base::InvalidArgument("failed to find any PEM data in certificate input");
  UNICORV_ASSIGN_OR_RETURN(auto key, base::tls::ParseKeyPEM(key_pem));
  // The key is compared with the first certificate only, so the server's own must lead the file
  // and any CA certificates follow it. A file with the CA first fails here.
  UNICORV_RETURN_IF_ERROR(base::tls::CheckKeyMatches(certs[0].get(), key.get()));
  return CertKeyFiles{cert_file, key_file, std::move(cert_pem), std::move(key_pem)};
}

}  // namespace

void SecureServingOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.String(&BindAddress, "bind-address",
            "The IP address on which to listen for the --secure-port port. The associated interface(s) must be "
            "reachable by the rest of the cluster, and by CLI/web clients. If blank, all interfaces will be used "
            "(0.0.0.0).");
  fs.Int(&BindPort, "secure-port",
         "The port on which to serve HTTPS with authentication and authorization. If 0, don't serve HTTPS at all.");
  fs.String(&ServerCert.CertDirectory, "cert-dir",
            "The directory where the TLS certs are located. If --tls-cert-file and --tls-private-key-file are "
            "provided, this flag will be ignored.");
  fs.String(&ServerCert.CertKey.CertFile, "tls-cert-file",
            "File containing the default x509 Certificate for HTTPS. (CA cert, if any, concatenated after server "
            "cert). If HTTPS serving is enabled, and --tls-cert-file and --tls-private-key-file are not provided, a "
            "self-signed certificate and key are generated for the public address and saved to /var/run/corvane.");
  fs.String(&ServerCert.CertKey.KeyFile, "tls-private-key-file",
            "File containing the default x509 private key matching --tls-cert-file.");
  fs.String(&ServerCert.CACertFile, "tls-ca-file",
            "If set, this certificate authority will used for secure access from Admission Controllers. This must be "
            "a valid PEM-encoded CA bundle. Altneratively, the certificate authority can be appended to the "
            "certificate provided by --tls-cert-file.");
  fs.StringSlice(&CipherSuites, "tls-cipher-suites",
                 "Comma-separated list of cipher suites for the server. Values are the standard names of the TLS "
                 "1.2 suites (such as TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256). If omitted, the default suites of "
                 "the TLS library will be used.");
  // Bound here, like the other flags, to this record's list (a copy of the
  // record has a list of its own).
  auto sni = std::make_shared<util::flag::NamedCertKeyArray>(&SNICertKeys);
  // Both lambdas share ownership of the adapter, which keeps it alive after this method returns.
  // The list it points to still belongs to this record, which must therefore outlive parsing.
  fs.Var({[sni](std::string_view v) { return sni->Set(v); }, [sni] { return sni->String(); },
          std::string(util::flag::NamedCertKeyArray::Type())},
         "tls-sni-cert-key",
         "A pair of x509 certificate and private key file paths, optionally suffixed with a list of domain patterns "
         "which are fully qualified domain names, possibly with prefixed wildcard segments. If no domain patterns "
         "are provided, the names of the certificate are extracted. Non-wildcard matches trump over wildcard "
         "matches, explicit domain patterns trump over extracted names. For multiple key/certificate pairs, use the "
         "--tls-sni-cert-key multiple times. Examples: \"example.crt,example.key\" or "
         "\"foo.crt,foo.key:*.foo.com,foo.com\".");
}

void SecureServingOptions::AddDeprecatedFlags(util::flag::FlagSet& fs) {
  // Writes the same field as --bind-address, so when both are given the one parsed later wins.
  fs.String(&BindAddress, "public-address-override", "DEPRECATED: see --bind-address instead.");
  fs.MarkDeprecated("public-address-override", "see --bind-address instead.");
}

// The address is held as text: one that is not an IP address is a mistake
// to tell, not an absent address (all interfaces, the host's own address).
base::Status SecureServingOptions::CheckBindAddress() const {
  // Blank is accepted and means no particular address; DefaultExternalAddress and the self-signed
  // path give it their own meaning.
  if (BindAddress.empty() || net::ParseIP(BindAddress)) return base::OkStatus();
  return base::InvalidArgument(fmt::format("bind address: invalid IP address: {}", BindAddress));
}

// Collects the problems instead of stopping at the first, so a bad port and a bad address are
// reported together. An empty list means the options passed.
std::vector<base::Status> SecureServingOptions::Validate() const {
  std::vector<base::Status> errs;
  // 0 is in range because it means HTTPS is off; -1 and 65536 are rejected.
  if (BindPort < 0 || BindPort > 65535) {
    errs.push_back(base::InvalidArgument(fmt::format(
        "--secure-port {} must be between 0 and 65535, inclusive. 0 for turning off secure port.", BindPort)));
  }
  if (auto st = CheckBindAddress(); !st.ok()) errs.push_back(std::move(st));
  return errs;
}

// The check comes first because ParseIP yields no address for both "foo" and "". Without it, a
// mistyped address would look absent and be silently replaced by a chosen one.
base::Result<net::IP> SecureServingOptions::DefaultExternalAddress() const {
  UNICORV_RETURN_IF_ERROR(CheckBindAddress());
  return net::ChooseBindAddress(net::ParseIP(BindAddress));
}

// Fills in the default pair's paths, reuses the files if they are readable and generates them
// otherwise. The name lists are taken by value, so the entries appended below do not reach the
// caller's lists.
base::Status SecureServingOptions::MaybeDefaultWithSelfSignedCerts(const std::string& public_address,
                                                                   std::vector<std::string> alternate_dns,
                                                                   std::vector<std::string> alternate_ips) {
  if (BindPort == 0) return base::OkStatus();
  auto& pair = ServerCert.CertKey;
  // Either path being set counts as the user's choice, so a half-given pair is not completed here;
  // ApplyServingInfo tries to load it as given.
  if (!pair.CertFile.empty() || !pair.KeyFile.empty()) return base::OkStatus();
  // The paths are set before looking at the disk, so ApplyServingInfo later loads the same files
  // whether they already existed or are written below.
  pair.CertFile = Join(ServerCert.CertDirectory, ServerCert.PairName + ".crt");
  pair.KeyFile = Join(ServerCert.CertDirectory, ServerCert.PairName + ".key");
  // There are three outcomes: an error is passed on, true keeps the existing pair so that a
  // restart serves the same certificate, and false goes on to generate one.
  auto can = cert::CanReadCertAndKey(pair.CertFile, pair.KeyFile);
  if (!can.ok()) return can.status();
  if (*can) return base::OkStatus();
  // A blank address binds every interface, as 0.0.0.0 does: the pair is for
  // "localhost" then, not for an address that is none (which no certificate
  // can name).
  auto bind = net::ParseIP(BindAddress);
  if (BindAddress.empty() || (bind && bind->to_string() == "0.0.0.0")) {
    alternate_dns.push_back("localhost");
  } else {
    alternate_ips.push_back(bind ? bind->to_string() : BindAddress);
  }
  auto generated = cert::GenerateSelfSignedCertKey(public_address, alternate_ips, alternate_dns);
  if (!generated.ok()) {
    return base::Internal(fmt::format("unable to generate self signed cert: {}", generated.status().message()));
  }
  if (auto st = cert::WriteCert(pair.CertFile, generated->cert); !st.ok()) return st;
  if (auto st = cert::WriteKey(pair.KeyFile, generated->key); !st.ok()) return st;
  base::LogInfo("Generated self-signed cert ({}, {})", pair.CertFile, pair.KeyFile);
  return base::OkStatus();
}

// Builds the serving info aside and stores it in the Config only once everything has loaded, so an
// error return leaves the Config untouched.
base::Status SecureServingOptions::ApplyServingInfo(Config& c) {
  if (BindPort <= 0) return base::OkStatus();
  auto info = std::make_shared<SecureServingInfo>();
  info->BindAddress = net::JoinHostPort(BindAddress, std::to_string(BindPort));
  // Names are turned into codes before any file is read, so a suite name that cannot be converted
  // fails configuration at once.
  auto suites = CipherSuiteCodes(CipherSuites);
  if (!suites.ok()) return suites.status();
  info->CipherSuites = std::move(*suites);
  const auto& pair = ServerCert.CertKey;
  // With only one path set, the load is still attempted, so an incomplete pair becomes an error
  // rather than a server without its default certificate. With neither set, info->Cert keeps its
  // initial state.
  if (!pair.CertFile.empty() || !pair.KeyFile.empty()) {
    auto loaded = LoadPair(pair.CertFile, pair.KeyFile);
    if (!loaded.ok()) {
      return base::InvalidArgument(fmt::format("unable to load server certificate: {}", loaded.status().message()));
    }
    info->Cert = std::move(loaded).value();
  }
  if (!ServerCert.CACertFile.empty()) {
    auto data = base::ReadFile(ServerCert.CACertFile);
    if (!data.ok()) {
      return base::InvalidArgument(fmt::format("failed to read certificate authority from {}: {}",
                                               Quote(ServerCert.CACertFile), data.status().message()));
    }
    // The first block that decodes; text that only looks like one (no end
    // line, a body that is not base64) is no block.
    std::optional<base::tls::PEMBlock> first;
    // The block is copied out so that it outlives the callback. Each call would overwrite it, so
    // returning true has to end the walk after one block, or the last would be kept.
    base::tls::EachPEMBlock(*data, [&first](const base::tls::PEMBlock& b) {
      first = b;
      return true;
    });
    if (!first) {
      return base::InvalidArgument(
          fmt::format("no certificate found in certificate authority file {}", Quote(ServerCert.CACertFile)));
    }
    // Only the first block counts: a file with a private key followed by a certificate is refused,
    // even though a certificate is present.
    if (first->name != "CERTIFICATE") {
      return base::InvalidArgument(fmt::format("expected CERTIFICATE block in certiticate authority file {}, found: {}",
                                               Quote(ServerCert.CACertFile), first->name));
    }
    // Only the block's bytes: its headers and the file's further blocks go.
    auto ca = base::tls::EncodePEMBlock({"CERTIFICATE", "", first->der});
    if (!ca.ok()) return ca.status();
    info->CACert = std::move(*ca);
  }
  // SNI pairs are loaded in the order given, and one bad pair fails the whole configuration.
  // Unlike the default pair, an entry with empty paths is not skipped.
  for (const auto& nkc : SNICertKeys) {
    auto loaded = LoadPair(nkc.CertFile, nkc.KeyFile);
    if (!loaded.ok()) {
      return base::InvalidArgument(fmt::format("failed to load SNI cert and key: {}", loaded.status().message()));
    }
    // The domain patterns are passed on as given; an empty list stays empty, with no names
    // extracted from the certificate here.
    info->SNICerts.push_back({std::move(loaded).value(), nkc.Names});
  }
  c.SecureServing = std::move(info);
  c.ReadWritePort = BindPort;
  return base::OkStatus();
}

// Does what ApplyServingInfo does, then prepares the server's connection to itself. An error after
// that first step leaves the serving info already stored in the Config.
base::Status SecureServingOptions::ApplyTo(Config& c) {
  // ApplyServingInfo would return OK for such a port without setting c.SecureServing, which is
  // dereferenced below, so the check has to be repeated here.
  if (BindPort <= 0) return base::OkStatus();
  if (auto st = ApplyServingInfo(c); !st.ok()) return st;
  // This pair stays in memory and is made anew on each call, unlike the default pair, which is
  // kept on disk.
  auto loopback = cert::GenerateSelfSignedCertKey(std::string(kLoopbackServerName), {}, {});
  if (!loopback.ok()) {
    return base::Internal(
        fmt::format("failed to generate self-signed certificate for loopback connection: {}", loopback.status().message()));
  }
  // A new random token for each call, handed to the loopback client configuration as its
  // credential.
  std::string token = machinery::util::uuid::NewUUID();
  auto lc = c.SecureServing->NewLoopbackClientConfig(token, loopback->cert);
  if (!lc.ok()) {
    // A client configuration set earlier makes this failure tolerable: it is kept, and the
    // loopback certificate is not added. Without one, the server would have no way to reach
    // itself, so the error is returned.
    if (!c.LoopbackClientConfig) return lc.status();
    return base::OkStatus();
  }
  // A null result means there is no configuration to install, so an existing one is left in place
  // and the certificate is dropped.
  if (!*lc) return base::OkStatus();
  // From here the new configuration replaces any earlier one. The certificate appended below
  // belongs with it, since the client could not verify the server without it.
  c.LoopbackClientConfig = *lc;
  // The loopback client asks for this name and trusts only this certificate.
  // Appended, so it never becomes the default when no default is set.
  c.SecureServing->SNICerts.push_back({{"", "", loopback->cert, loopback->key}, {std::string(kLoopbackServerName)}});
  return base::OkStatus();
}

}  // namespace unicorv::server::server::options
