/*
 * Obtains and serves the agent's HTTPS serving certificate through a certificate manager.
 * StartServerCertificateRotation drives the sequence: it collects the IPs and names the
 * certificate must cover, builds a manager whose request template carries them, hooks that manager
 * into the TLS settings, then starts it. The manager is shared between the caller and the TLS
 * callback, which asks it for the current pair on every call. Subjects are gathered once, before
 * the manager is built, so addresses that appear on the host later are not added to the template.
 */
#include "cmd/corvlet/app/serving_cert.h"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "machinery/util/net/interface.h"

namespace unicorv::cmd::corvlet::app {

namespace certificate = ::unicorv::pkg::corvlet::certificate;

base::Result<std::unique_ptr<certificate::Manager>> InitializeServerCertificateManager(
    std::shared_ptr<client::corvane::Clientset> client, const pkg::apis::componentconfig::CorvletConfiguration& c,
    const std::string& node_name, const std::vector<std::string>& ips, const std::vector<std::string>& hostnames) {
  auto store = certificate::NewFileStore("corvlet-server", c.CertDirectory, c.CertDirectory, c.TLSCertFile,
                                         c.TLSPrivateKeyFile);
  if (!store.ok()) {
    return base::Status(store.status().code(),
                        fmt::format("failed to initialize certificate store: {}", store.status().message()));
  }
  certificate::Config mc;
  // Without a client the manager's signing-request client stays unset.
  if (client) mc.CertificateSigningRequestClient = certificate::CSRClientOf(std::move(client));
  mc.Template.Subject = {.CommonName = "system:node:" + node_name, .Organization = {"system:nodes"}};
  // An empty or repeated name would make a request no signer should take.
  for (const std::string& h : hostnames) {
    // The comparison is exact and the first occurrence keeps its place: "n1", "", "n1", "n1.local"
    // becomes "n1", "n1.local".
    if (h.empty() || std::find(mc.Template.DNSNames.begin(), mc.Template.DNSNames.end(), h) != mc.Template.DNSNames.end()) {
      continue;
    }
    mc.Template.DNSNames.push_back(h);
  }
  mc.Template.IPAddresses = ips;
  mc.Usages = {"digital signature", "key encipherment", "server auth"};
  mc.CertificateStore = std::move(*store);
  return certificate::Manager::New(std::move(mc));
}

namespace {

// One interface whose addresses can't be read fails the whole call, so a caller never gets a
// partial list. An entry that doesn't parse as an IP is merely skipped.
base::Result<std::vector<std::string>> NonLoopbackIPs(const machinery::util::net::NetworkInterfacer& nw) {
  auto ifaces = nw.Interfaces();
  if (!ifaces.ok()) return base::Status(ifaces.status().code(), fmt::format("could not list network interfaces: {}", ifaces.status().message()));
  std::vector<std::string> out;
  for (const auto& i : *ifaces) {
    auto addrs = nw.Addrs(i);
    if (!addrs.ok()) {
      return base::Status(addrs.status().code(), fmt::format("could not list the addresses for network interface {}: {}\n",
                                                             i.Name, addrs.status().message()));
    }
    for (const std::string& cidr : *addrs) {
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(cidr.substr(0, cidr.find('/')), ec);
      if (ec || ip.is_loopback()) continue;
      out.push_back(ip.to_string());
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> AllLocalIPsWithoutLoopback() {
  return NonLoopbackIPs(machinery::util::net::SystemInterfaces());
}

base::Result<std::vector<std::string>> ServingIPs(const std::string& address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  if (!ec && !ip.is_unspecified()) return std::vector<std::string>{ip.to_string()};
  return AllLocalIPsWithoutLoopback();
}

base::Result<ServingSubjects> ServingSubjectsFor(const std::string& address, const std::string& hostname,
                                                 const std::string& hostname_override,
                                                 const pkg::corvlet::CloudServingNames& cloud) {
  ServingSubjects out;
  UNICORV_ASSIGN_OR_RETURN(out.ips, ServingIPs(address));
  out.ips.insert(out.ips.end(), cloud.IPs.begin(), cloud.IPs.end());
  // The override may be empty or equal to the host name; InitializeServerCertificateManager drops
  // such entries.
  out.names = {hostname, hostname_override};
  out.names.insert(out.names.end(), cloud.Names.begin(), cloud.Names.end());
  return out;
}

// The callback co-owns the manager, keeping it alive as long as the TLS settings hold the
// callback. Until the manager has a certificate, each call returns Unavailable.
base::http::CertProvider ServingCertProvider(std::shared_ptr<certificate::Manager> m) {
  return [m = std::move(m)]() -> base::Result<base::http::CertKeyPem> {
    std::optional<certificate::TLSCertificate> cur = m->Current();
    if (!cur) return base::Unavailable("no certificate available");
    return base::http::CertKeyPem{.cert_pem = cur->cert_pem, .key_pem = cur->key_pem};
  };
}

base::Result<std::shared_ptr<certificate::Manager>> StartServerCertificateRotation(
    const options::CorvletServer& s, std::shared_ptr<client::corvane::Clientset> client, const std::string& node_name,
    const std::string& hostname, const pkg::corvlet::CloudServingNames& cloud, base::http::TlsFiles& tls,
    std::stop_token stop) {
  const auto& c = s.CorvletConfiguration;
  UNICORV_ASSIGN_OR_RETURN(ServingSubjects subjects,
                           ServingSubjectsFor(c.Address, hostname, s.CorvletFlags.HostnameOverride, cloud));
  auto m = InitializeServerCertificateManager(std::move(client), c, node_name, subjects.ips, subjects.names);
  if (!m.ok()) {
    return base::Status(m.status().code(), fmt::format("failed to initialize certificate manager: {}", m.status().message()));
  }
  std::shared_ptr<certificate::Manager> shared = std::move(*m);
  // Reached only once the manager exists, so on an error return `tls` is unchanged.
  tls.cert_provider = ServingCertProvider(shared);
  shared->Start(stop);
  return shared;
}

}  // namespace unicorv::cmd::corvlet::app
