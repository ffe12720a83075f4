/*
 * Answers reads of component statuses by probing each component at the moment of the read. Get and
 * List ask servers_ for the current components, ComponentStatusOf runs the probe, and
 * DoServerCheck turns the HTTP exchange into success, failure or unknown. A failed probe becomes
 * part of the reported condition and not an error of the read.
 */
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
  constexpr auto kTimeout = std::chrono::seconds(20);
  base::http::ClientOptions opts;
  opts.tls = TLS;
  opts.dial_timeout = kTimeout;
  opts.response_header_timeout = kTimeout;
  opts.max_idle_per_host = 0;
  base::http::Client client(opts);
  const std::string url = std::string(EnableHTTPS ? "https" : "http") + "://" +
                          machinery::util::net::JoinHostPort(Addr, std::to_string(Port)) + Path;
  // The limit covers the whole exchange: a component that stalls in its
  // body must not hold the request that reads the statuses.
  std::stop_source cancel;
  base::clock::Clock& clk = Clock != nullptr ? *Clock : base::clock::RealClock::Get();
  // The callback refers to cancel, so cancel is declared first and outlives this handle.
  auto deadline = clk.AfterFunc(kTimeout, [&cancel] { cancel.request_stop(); });
  // Once the timer has fired, the client's own error would only describe the cancellation, so the
  // text names the time limit instead.
  auto failed = [&](const base::Status& st) {
    return cancel.stop_requested() ? fmt::format("Get {}: no complete answer within {}s", url, kTimeout.count())
                                   : std::string(st.message());
  };
  base::http::Request req;
  req.method(boost::beast::http::verb::get);
  auto stream = client.Open(url, std::move(req), cancel.get_token());
  if (!stream.ok()) return {kFailure, failed(stream.status()), {}};
  std::string body;
  for (;;) {
    auto chunk = (*stream)->Next();
    // The header has arrived but the body broke off, so the component's state is unknown. The
    // status code is kept and the text goes into the error, leaving the message empty.
    if (!chunk.ok()) return {kUnknown, "", base::Status(chunk.status().code(), failed(chunk.status()))};
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    body += *chunk;
  }
  const int code = (*stream)->Head().result_int();
  // 204 and 399 pass, 400 fails; the validator never sees the body of a failing answer.
  if (code < 200 || code >= 400) return {kFailure, fmt::format("HTTP probe failed with statuscode: {}", code), {}};
  if (Validate) {
    // The rejected body becomes the message, so the reader sees what the component said beside the
    // validator's error.
    if (Error err = Validate(body)) return {kFailure, body, err};
  }
  return {kSuccess, body, {}};
}

Error HoardHealthCheck(const std::string& body) { return server::storage::hoard::HoardHealthCheck(body); }

pkg::api::ComponentStatus ComponentStatusOf(const std::string& name, const Server& server) {
  Server::Result r = server.DoServerCheck();
  pkg::api::ComponentCondition c;
  c.Type = "Healthy";
  // Comparing a std::string with these constants compares the text, not the pointers.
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
    // A not-found answer, in the words this resource has always used.
    metav1::Status st = apierrors::NewNotFound({"", "componentstatuses"}, name)->ErrStatus;
    // Only the message is replaced; the code and the other fields set by NewNotFound stay.
    st.Message = "Component not found: " + name;
    return {nullptr, apierrors::ToError(std::make_shared<apierrors::StatusError>(std::move(st)))};
  }
  return {runtime::MakeObject(ComponentStatusOf(name, it->second)), {}};
}

rest::ObjectResult REST::List(const rest::Context&, const metainternalversion::ListOptions*) const {
  auto servers = servers_();
  base::Mutex mu;
  pkg::api::ComponentStatusList list;
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the list is
    // complete before it is moved out. The mutex and the list are declared outside the block to
    // outlive the threads.
    std::vector<std::jthread> probes;
    for (const auto& [name, server] : servers) {
      probes.emplace_back([&, name = name, server = server] {
        // The probe runs before the lock is taken, so a slow component does not delay the others.
        // Items are therefore in order of completion, not of name.
        pkg::api::ComponentStatus s = ComponentStatusOf(name, server);
        base::MutexLock l(mu);
        list.Items.push_back(std::move(s));
      });
    }
  }
  return {runtime::MakeObject(std::move(list)), {}};
}

}  // namespace unicorv::pkg::registry::core::componentstatus
