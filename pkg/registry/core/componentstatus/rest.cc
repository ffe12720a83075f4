#include "pkg/registry/core/componentstatus/rest.h"

#include <fmt/format.h>

#include <thread>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "server/storage/hoard/health.h"

namespace unicorv::pkg::registry::core::componentstatus {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;

Server::Result Server::DoServerCheck() const {
  base::http::ClientOptions opts;
  opts.tls = TLS;
  opts.dial_timeout = std::chrono::seconds(20);
  opts.response_header_timeout = std::chrono::seconds(20);
  opts.max_idle_per_host = 0;
  base::http::Client client(opts);
  const std::string url = std::string(EnableHTTPS ? "https" : "http") + "://" +
                          machinery::util::net::JoinHostPort(Addr, std::to_string(Port)) + Path;
  base::http::Request req;
  req.method(boost::beast::http::verb::get);
  auto res = client.Do(url, std::move(req));
  if (!res.ok()) return {kFailure, res.status().message(), {}};
  const int code = res->result_int();
  if (code < 200 || code >= 400) return {kFailure, fmt::format("HTTP probe failed with statuscode: {}", code), {}};
  std::string body = res->body();
  if (Validate) {
    if (Error err = Validate(body)) return {kFailure, body, err};
  }
  return {kSuccess, body, {}};
}

Error HoardHealthCheck(const std::string& body) { return server::storage::hoard::HoardHealthCheck(body); }

pkg::api::ComponentStatus ComponentStatusOf(const std::string& name, const Server& server) {
  Server::Result r = server.DoServerCheck();
  pkg::api::ComponentCondition c;
  c.Type = "Healthy";
  c.Status = r.result == kSuccess ? "True" : r.result == kFailure ? "False" : "Unknown";
  c.Message = r.message;
  c.Error = r.err ? r.err.Text() : "";
  pkg::api::ComponentStatus s;
  s.ObjectMeta.Name = name;
  s.Conditions = {c};
  return s;
}

rest::ObjectPtr REST::New() const { return runtime::MakeObject(pkg::api::ComponentStatus{}); }
rest::ObjectPtr REST::NewList() const { return runtime::MakeObject(pkg::api::ComponentStatusList{}); }

rest::ObjectResult REST::Get(const rest::Context&, const std::string& name, const metav1::GetOptions&) const {
  auto servers = servers_();
  auto it = servers.find(name);
  if (it == servers.end()) {
    return {nullptr, apierrors::ToError(apierrors::NewNotFound({"", "componentstatuses"}, name))};
  }
  return {runtime::MakeObject(ComponentStatusOf(name, it->second)), {}};
}

rest::ObjectResult REST::List(const rest::Context&, const metainternalversion::ListOptions*) const {
  auto servers = servers_();
  base::Mutex mu;
  pkg::api::ComponentStatusList list;
  {
    std::vector<std::jthread> probes;
    for (const auto& [name, server] : servers) {
      probes.emplace_back([&, name = name, server = server] {
        pkg::api::ComponentStatus s = ComponentStatusOf(name, server);
        base::MutexLock l(mu);
        list.Items.push_back(std::move(s));
      });
    }
  }
  return {runtime::MakeObject(std::move(list)), {}};
}

}  // namespace unicorv::pkg::registry::core::componentstatus
