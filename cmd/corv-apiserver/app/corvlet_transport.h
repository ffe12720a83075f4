// The clients the API server reaches nodes with. The agents' client: this
// server's certificate for the agents, their certificates checked against
// the configured CA (not checked when none is given), and a bearer token.
// The proxy transport (requests proxied to nodes, pods and services): the
// far end's certificate not checked, the environment's HTTP proxy. The
// aggregator's connections to remote API services. All of them dial through
// the SSH tunnels when a tunneler exists.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "machinery/util/net/http.h"
#include "pkg/master/tunneler/ssh.h"

namespace unicorv::cmd::corv_apiserver::app {

using NodeDial = decltype(base::http::ClientOptions::dial);
// The tunneler's dial; empty (direct TCP) without a tunneler.
NodeDial TunnelDial(std::shared_ptr<pkg::master::tunneler::Tunneler> tunneler);

base::http::ClientOptions CorvletClientOptions(const options::CorvletClientConfig& c, NodeDial dial = {});
// Certificates, key or CA that cannot be read or do not fit are an error
// here, at start, not at each request to an agent.
base::Result<std::shared_ptr<machinery::util::net::RoundTripper>> CorvletTransport(
    const options::CorvletClientConfig& c, NodeDial dial = {});
std::shared_ptr<machinery::util::net::RoundTripper> ProxyTransport(NodeDial dial);
// Each APIService brings its own TLS settings; a service is dialled without
// the environment's proxy, which cannot reach a cluster address.
base::http::ClientOptions AggregatorTransport(NodeDial dial);

}  // namespace unicorv::cmd::corv_apiserver::app
