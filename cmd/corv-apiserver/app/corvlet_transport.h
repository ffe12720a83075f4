// The client the API server reaches node agents with: this server's
// certificate for the agents, their certificates checked against the
// configured CA (not checked when none is given), and a bearer token.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "machinery/util/net/http.h"

namespace unicorv::cmd::corv_apiserver::app {

base::http::ClientOptions CorvletClientOptions(const options::CorvletClientConfig& c);
std::shared_ptr<machinery::util::net::RoundTripper> CorvletTransport(const options::CorvletClientConfig& c);

}  // namespace unicorv::cmd::corv_apiserver::app
