// The agent's serving certificate under rotation: a certificate manager over
// the "corvlet-server" pairs of the certificate directory (the configured
// files to start from), asking for a certificate valid for the node's
// addresses and names, and presented by the agent's server at every
// handshake, so a rotated pair serves the next connection without a restart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <stop_token>

#include "base/http/tls_files.h"
#include "base/status.h"
#include "client/corvane/clientset.h"
#include "cmd/corvlet/app/options/options.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/corvlet/certificate/manager.h"
#include "pkg/corvlet/cloud_node.h"

namespace unicorv::cmd::corvlet::app {

// `client` may be null: the manager then serves what the store holds and
// never rotates.
base::Result<std::unique_ptr<pkg::corvlet::certificate::Manager>> InitializeServerCertificateManager(
    std::shared_ptr<client::corvane::Clientset> client, const pkg::apis::componentconfig::CorvletConfiguration& c,
    const std::string& node_name, const std::vector<std::string>& ips, const std::vector<std::string>& hostnames);

// Every address of every network interface but the loopback ones, in the
// order found.
base::Result<std::vector<std::string>> AllLocalIPsWithoutLoopback();

// The addresses the serving certificate is asked for: the configured
// address, or every non-loopback one when it is unspecified.
base::Result<std::vector<std::string>> ServingIPs(const std::string& address);

// What the serving certificate is asked for: ServingIPs of the configured
// address, then the cloud's IPs; the host name, the name override, then the
// cloud's names.
struct ServingSubjects {
  std::vector<std::string> ips, names;
};
base::Result<ServingSubjects> ServingSubjectsFor(const std::string& address, const std::string& hostname,
                                                 const std::string& hostname_override,
                                                 const pkg::corvlet::CloudServingNames& cloud);

// The manager's current pair at each handshake; "no certificate available"
// (the handshake fails) while it has none.
base::http::CertProvider ServingCertProvider(std::shared_ptr<pkg::corvlet::certificate::Manager> m);

// The run's serving-certificate manager: built for the node's addresses and
// names (ServingSubjectsFor), made the provider of `tls`, and started
// (rotating until `stop` when there is an API client). Fails the run as
// construction would.
base::Result<std::shared_ptr<pkg::corvlet::certificate::Manager>> StartServerCertificateRotation(
    const options::CorvletServer& s, std::shared_ptr<client::corvane::Clientset> client, const std::string& node_name,
    const std::string& hostname, const pkg::corvlet::CloudServingNames& cloud, base::http::TlsFiles& tls,
    std::stop_token stop);

}  // namespace unicorv::cmd::corvlet::app
