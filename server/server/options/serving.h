// The option record behind a server's HTTPS listener: where to listen, the
// serving certificate (from files, or generated once into a certificate
// directory), extra certificates by server name, and the authority to offer.
// ApplyTo turns it into the configuration's secure serving settings and the
// loopback client configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/util/net/ip.h"
#include "server/server/config.h"
#include "server/util/flag/flags.h"
#include "server/util/flag/flagset.h"

namespace unicorv::server::server::options {

struct CertKey {
  std::string CertFile, KeyFile;
};

struct GeneratableKeyCert {
  struct CertKey CertKey;  // empty: PairName.crt and PairName.key in CertDirectory
  std::string CACertFile;
  std::string CertDirectory = "/var/run/corvane";
  std::string PairName = "apiserver";
};

class SecureServingOptions {
 public:
  std::string BindAddress = "0.0.0.0";  // an IP address
  int BindPort = 6443;                  // 0 switches HTTPS serving off
  GeneratableKeyCert ServerCert;
  std::vector<util::flag::NamedCertKey> SNICertKeys;
  // Standard TLS 1.2 suite names; empty: the TLS library's defaults.
  std::vector<std::string> CipherSuites;

  void AddFlags(util::flag::FlagSet& fs);
  void AddDeprecatedFlags(util::flag::FlagSet& fs);
  // The port's range; a bind address that is neither empty nor an IP address.
  std::vector<base::Status> Validate() const;
  // The bind address unless it is empty, unspecified or loopback, else the
  // host's default interface address; a bind address that is no IP address
  // is refused.
  base::Result<machinery::util::net::IP> DefaultExternalAddress() const;
  // Generates a self-signed pair into the certificate directory when no
  // files are named and none are there yet.
  base::Status MaybeDefaultWithSelfSignedCerts(const std::string& public_address, std::vector<std::string> alternate_dns,
                                               std::vector<std::string> alternate_ips);
  base::Status ApplyTo(Config& c);

 private:
  base::Status CheckBindAddress() const;
  base::Status ApplyServingInfo(Config& c);
};

}  // namespace unicorv::server::server::options
