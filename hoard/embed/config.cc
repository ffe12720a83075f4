#include "hoard/embed/config.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "hoard/embed/discover.h"
#include "hoard/pkg/types/quote.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::embed {

std::string TLSInfo::String() const {
  return fmt::format("cert = {}, key = {}, ca = {}, trusted-ca = {}, client-cert-auth = {}", CertFile, KeyFile, CAFile,
                     TrustedCAFile, ClientCertAuth);
}

base::Result<base::http::TlsFiles> TLSInfo::ServerFiles() const {
  if (CertFile.empty() || KeyFile.empty()) {
    return base::InvalidArgument(
        fmt::format("KeyFile and CertFile must both be present[key: {}, cert: {}]", KeyFile, CertFile));
  }
  if (!CAFile.empty() && !TrustedCAFile.empty() && CAFile != TrustedCAFile) {
    return base::InvalidArgument("give client CAs in one file: ca " + CAFile + " and trusted-ca " + TrustedCAFile +
                                 " differ");
  }
  // Without a CA of its own a verifier would fall back to the system's roots,
  // and any certificate a public CA signed would name a client.
  if (RequiresClientCert() && CAFile.empty() && TrustedCAFile.empty()) {
    return base::InvalidArgument("client certificate authentication needs a CA file to verify clients against (" +
                                 String() + ")");
  }
  base::http::TlsFiles f;
  f.cert_file = CertFile;
  f.key_file = KeyFile;
  f.trusted_ca_file = CAFile.empty() ? TrustedCAFile : CAFile;
  f.client_cert_auth = RequiresClientCert();
  return f;
}

base::http::TlsFiles TLSInfo::ClientFiles() const {
  base::http::TlsFiles f;
  f.cert_file = CertFile;
  f.key_file = KeyFile;
  f.trusted_ca_file = TrustedCAFile.empty() ? CAFile : TrustedCAFile;
  f.server_name = ServerName;
  if (!CAFile.empty() || !TrustedCAFile.empty()) {
    // A CA of the user's own vouches for every host it signed: the name
    // checked is the one dialled.
    base::LogInfo("log: warning: ignoring ServerName for user-provided CA for backwards compatibility is deprecated");
    f.server_name.clear();
  }
  // Members with generated certificates cannot vouch for each other: their
  // connections are encrypted but not authenticated.
  f.insecure_skip_verify = SelfCert;
  return f;
}

Config NewConfig() {
  Config c;
  c.InitialCluster = c.InitialClusterFromName(kDefaultName);
  return c;
}

base::Result<URL> ParseURL(const std::string& raw) {
  std::string text = raw;
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t") + 1);
  size_t sep = text.find("://");
  if (sep == std::string::npos) return base::InvalidArgument("parse " + text + ": missing scheme");
  URL u;
  u.scheme = text.substr(0, sep);
  std::string rest = text.substr(sep + 3);
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "unix" && u.scheme != "unixs") {
    return base::InvalidArgument("URL scheme must be http, https, unix, or unixs: " + text);
  }
  if (rest.find('/') != std::string::npos) return base::InvalidArgument("URL must not contain a path: " + text);
  if (u.scheme == "unix" || u.scheme == "unixs") {
    u.host = rest;
    return u;
  }
  // Brackets and colons are checked, so "[::1]" without a port or
  // "a:b:2380" is refused rather than read as some other host and port.
  if (!types::SplitHostPort(rest, &u.host, &u.port).ok() || u.port.empty()) {
    return base::InvalidArgument("URL address does not have the form \"host:port\": " + text);
  }
  return u;
}

namespace {

base::Status CheckBindURLs(const std::vector<std::string>& urls) {
  for (const auto& text : urls) {
    UNICORV_ASSIGN_OR_RETURN(URL u, ParseURL(text));
    if (u.scheme == "unix" || u.scheme == "unixs" || u.host == "localhost") continue;
    unsigned char buf[16];
    if (inet_pton(AF_INET, u.host.c_str(), buf) != 1 && inet_pton(AF_INET6, u.host.c_str(), buf) != 1) {
      base::LogWarning("expected IP in URL for binding ({})", text);
    }
  }
  return base::OkStatus();
}

}  // namespace

base::Status Config::Validate() const {
  UNICORV_RETURN_IF_ERROR(CheckBindURLs(LPUrls));
  UNICORV_RETURN_IF_ERROR(CheckBindURLs(LCUrls));
  if (ClusterState != "new" && ClusterState != "existing") {
    return base::InvalidArgument(fmt::format("unexpected clusterState {}", types::Quote(ClusterState)));
  }
  int sources = !Durl.empty() + !InitialCluster.empty() + !DNSCluster.empty();
  if (sources > 1) return ErrBootstrapConflict();
  // No tick would leave the consensus layer without an election timeout,
  // which it refuses by ending the process.
  if (TickMs == 0) return base::InvalidArgument("--heartbeat-interval[0ms] should be at least 1ms");
  if (5 * TickMs > ElectionMs) {
    return base::InvalidArgument(fmt::format(
        "--election-timeout[{}ms] should be at least as 5 times as --heartbeat-interval[{}ms]", ElectionMs, TickMs));
  }
  if (ElectionMs > 50000) {
    return base::InvalidArgument(
        fmt::format("--election-timeout[{}ms] is too long, and should be set less than {}ms", ElectionMs, 50000));
  }
  if (!LCUrls.empty() && ACUrls.empty()) return ErrAdvertiseClientURLsRequired();
  return base::OkStatus();
}

std::string Config::InitialClusterFromName(const std::string& name) const {
  std::string n = name.empty() ? kDefaultName : name;
  std::string out;
  for (const auto& u : APUrls) {
    if (!out.empty()) out += ",";
    out += n + "=" + u;
  }
  return out;
}

pkg::netutil::HostAnswer Config::UpdateDefaultClusterFromName(const std::string& default_initial_cluster) {
  static const pkg::netutil::HostAnswer machine = pkg::netutil::GetDefaultHost();
  return UpdateDefaultClusterFromHost(default_initial_cluster, machine);
}

pkg::netutil::HostAnswer Config::UpdateDefaultClusterFromHost(const std::string& default_initial_cluster,
                                                              const pkg::netutil::HostAnswer& machine) {
  auto rename = [&] {
    if (Name != kDefaultName && InitialCluster == default_initial_cluster) {
      InitialCluster = InitialClusterFromName(Name);
    }
  };
  if (machine.host.empty() || !machine.status.ok()) {
    rename();
    return {"", machine.status};
  }
  // The first listen URL on every address and the advertised one left at
  // its default: advertise the default host with the listen port.
  auto replace = [&](const std::vector<std::string>& listen, std::vector<std::string>& advertised,
                     bool default_host) {
    if (listen.empty() || !default_host) return false;
    auto u = ParseURL(listen[0]);
    if (!u.ok() || u->host != "0.0.0.0") return false;
    // The advertised URL keeps its scheme; an IPv6 host needs brackets.
    std::string host = machine.host.find(':') != std::string::npos ? "[" + machine.host + "]" : machine.host;
    advertised[0] = advertised[0].substr(0, advertised[0].find("://")) + "://" + host + ":" + u->port;
    return true;
  };
  bool used = replace(LPUrls, APUrls, DefaultPeerHost());
  rename();
  used |= replace(LCUrls, ACUrls, DefaultClientHost());
  return {used ? machine.host : "", machine.status};
}

base::Status Config::PeerURLsMapAndToken(std::map<std::string, std::vector<std::string>>* m,
                                         std::string* token) {
  m->clear();
  if (!Durl.empty()) {
    UNICORV_RETURN_IF_ERROR(ParseInitialCluster(InitialClusterFromName(Name), m));
    *token = Durl;
    return base::OkStatus();
  }
  if (!DNSCluster.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto got, SRVInitialCluster(*this));
    return SRVClusterFound(got.cluster, got.token, m, token);
  }
  UNICORV_RETURN_IF_ERROR(ParseInitialCluster(InitialCluster, m));
  *token = InitialClusterToken;
  return base::OkStatus();
}

base::Status Config::SRVClusterFound(const std::string& cluster, const std::string& srv_token,
                                     std::map<std::string, std::vector<std::string>>* m, std::string* token) {
  m->clear();
  if (cluster.find("https://") != std::string::npos && PeerTLSInfo.CAFile.empty()) PeerTLSInfo.ServerName = DNSCluster;
  // An answer that does not parse names no member, this one included.
  if (!ParseInitialCluster(cluster, m).ok() || !m->count(Name)) {
    m->clear();
    return base::NotFound(fmt::format("cannot find local hoard member {} in SRV records", types::Quote(Name)));
  }
  *token = srv_token;
  return base::OkStatus();
}

base::Status ParseInitialCluster(const std::string& text, std::map<std::string, std::vector<std::string>>* m) {
  m->clear();
  // The store's own reading of the text: member IDs are made from these URL
  // texts, so each is trimmed, its scheme lower-cased and each list sorted
  // exactly as every other reader of the initial cluster does.
  UNICORV_ASSIGN_OR_RETURN(types::URLsMap parsed, types::NewURLsMap(text));
  for (const auto& [name, urls] : parsed.Items()) (*m)[name] = urls.StringSlice();
  return base::OkStatus();
}

}  // namespace unicorv::hoard::embed
