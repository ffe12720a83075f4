/*
 * Carries out a hook in one call: it works out the time limit first, then either runs the command
 * through the command runner or builds a URL and sends a GET. For HTTP, the host comes from the
 * hook or else from the pod's runtime status, and the port from ResolvePort. Failures come back as
 * a status in the outcome, next to a message that holds the HTTP body or the invalid-handler text;
 * a failed command's output is logged, not returned.
 */
#include "pkg/corvlet/lifecycle/handlers.h"

#include <climits>

#include <fmt/format.h>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/lookup.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/util/execbound/execbound.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

namespace execbound = ::unicorv::pkg::corvlet::util::execbound;

class RuntimeProvider : public PodStatusProvider {
 public:
  explicit RuntimeProvider(container::Runtime* rt) : rt_(rt) {}
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns) override {
    return rt_->GetPodStatus(uid, name, ns);
  }

 private:
  container::Runtime* rt_;
};

// A host with a colon, as an IPv6 address has, needs brackets, or its own colons could not be told
// from the one before the port.
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::http::ClientOptions InsecureClient() {
  base::http::ClientOptions o;
  o.tls = base::http::TlsFiles{};
  o.tls->insecure_skip_verify = true;
  o.max_idle_per_host = 0;
  return o;
}

// The whole body of the answer (the client has read it, within its bound);
// none without an answer.
std::string GetHttpRespBody(base::http::Response* res) { return res ? std::move(res->body()) : std::string(); }

std::string HandlerText(const v1::Handler& h) {
  auto json = machinery::reflect::ToJson(h);
  return json.ok() ? *json : "{}";
}

}  // namespace

std::shared_ptr<PodStatusProvider> RuntimeStatusProvider(container::Runtime* runtime) {
  return std::make_shared<RuntimeProvider>(runtime);
}

HandlerRunner::HandlerRunner(std::shared_ptr<container::ContainerCommandRunner> runner,
                             std::shared_ptr<PodStatusProvider> status, Options options)
    : runner_(std::move(runner)), status_(std::move(status)), options_(options), client_(InsecureClient()) {}

std::chrono::nanoseconds HandlerRunner::TimeLimit(const v1::Pod& pod, const v1::Container& c,
                                                  const v1::Handler& h) const {
  // The handler is compared by value with the container's pre-stop hook, so a copy of it is
  // recognised as well.
  if (c.Lifecycle && c.Lifecycle->PreStop && *c.Lifecycle->PreStop == h) {
    // The stop's own grace period: the deletion's when the pod is being
    // deleted, else the pod's termination grace period.
    int64_t grace = pod.ObjectMeta.DeletionGracePeriodSeconds.value_or(
        pod.Spec.TerminationGracePeriodSeconds.value_or(kDefaultTerminationGrace.count()));
    // A deletion grace period of 0 is a set value: it wins over a termination grace period of 30,
    // say, and is raised to 1 here.
    if (grace < 1) grace = 1;  // a hook always gets some time, never an unbounded one
    return std::chrono::seconds(container::WaitableGracePeriod(grace));
  }
  return options_.post_start_timeout;
}

// Exec is looked at before HTTPGet, so a handler with both set runs only the command. One with
// neither, such as a TCP socket action, ends as an invalid handler.
container::HandlerRunner::Outcome HandlerRunner::Run(const container::ContainerID& id, const v1::Pod& pod,
                                                     const v1::Container& c, const v1::Handler& handler) {
  auto limit = TimeLimit(pod, c, handler);
  if (handler.Exec) {
    container::CommandOutput out = execbound::RunInContainerWithin(runner_, id, handler.Exec->Command, limit,
                                                                           execbound::CommandOwner(pod));
    if (!out.Err.ok()) {
      UNICORV_V(1)("Exec lifecycle hook ([{}]) for Container {} in Pod {} failed - error: {}, message: {}",
                   base::strings::Join(handler.Exec->Command, " "), base::strings::Quote(c.Name), base::strings::Quote(util::format::Pod(pod)),
                   out.Err.status.message(), base::strings::Quote(out.Output));
      return {"", out.Err.status};
    }
    return {"", base::OkStatus()};
  }
  if (handler.HTTPGet) {
    Outcome out = RunHTTP(pod, c, *handler.HTTPGet, limit);
    if (!out.Error.ok()) {
      UNICORV_V(1)("Http lifecycle hook ({}) for Container {} in Pod {} failed - error: {}, message: {}",
                   handler.HTTPGet->Path, base::strings::Quote(c.Name), base::strings::Quote(util::format::Pod(pod)), out.Error.message(), base::strings::Quote(out.Message));
    }
    return out;
  }
  base::Status err = base::InvalidArgument(fmt::format("Invalid handler: {}", HandlerText(handler)));
  std::string msg = fmt::format("Cannot run handler: {}", err.message());
  base::LogError("{}", msg);
  return {msg, err};
}

container::HandlerRunner::Outcome HandlerRunner::RunHTTP(const v1::Pod& pod, const v1::Container& c,
                                                         const v1::HTTPGetAction& a, std::chrono::nanoseconds limit) {
  std::string host = a.Host;
  // Without a host the hook goes to the pod's IP. A failed status query and a status with no IP
  // both end the hook before any request is sent.
  if (host.empty()) {
    auto status = status_->GetPodStatus(pod.ObjectMeta.UID, pod.ObjectMeta.Name, pod.ObjectMeta.Namespace);
    if (!status.ok()) {
      base::LogError("Unable to get pod info, event handlers may be invalid.");
      return {"", status.status()};
    }
    if ((*status)->IP.empty()) {
      return {"", base::FailedPrecondition(fmt::format("failed to find networking container: {}",
                                                       util::format::PodDesc((*status)->Name, (*status)->Namespace,
                                                                             (*status)->ID)))};
    }
    host = (*status)->IP;
  }
  int port = 80;
  // An empty text is caught here because ResolvePort could match it to a container port without a
  // name. An integer 0 is not replaced by 80.
  if (!(a.Port.type == machinery::util::intstr::Type::kString && a.Port.strVal.empty())) {
    auto p = ResolvePort(a.Port, c);
    if (!p.ok()) return {"", p.status()};
    port = *p;
  }
  // An empty or unknown scheme falls back to http; "HTTPS" is recognised in any letter case.
  std::string scheme = base::strings::ToLower(a.Scheme);
  if (scheme != "https") scheme = "http";
  // The slash is put in whatever the path holds: "hook" gives /hook, "/hook" gives //hook.
  std::string url = fmt::format("{}://{}/{}", scheme, HostPort(host, port), a.Path);
  // 11 is HTTP/1.1. The path to fetch is in the url handed to DoWithin, not in this "/".
  base::http::Request req{base::http::bh::verb::get, "/", 11};
  // Has to stay alive until DoWithin returns, so that it covers a host lookup made during that
  // call.
  base::LookupOwnerScope lookups(execbound::CommandOwner(pod));  // as a probe's host
  auto res = base::http::DoWithin(client_, url, std::move(req), limit);
  if (!res.ok()) return {GetHttpRespBody(nullptr), res.status()};
  int code = res->result_int();
  std::string body = GetHttpRespBody(&*res);
  // 399 still succeeds and 400 fails. The body is returned either way, so the caller can show what
  // a failing hook answered.
  if (code < 200 || code >= 400) {
    return {body, base::Unavailable(fmt::format("HTTP lifecycle hook {} answered with status {}", url, code))};
  }
  return {body, base::OkStatus()};
}

base::Result<int> ResolvePort(const v1::IntOrString& port, const v1::Container& c) {
  if (port.type == machinery::util::intstr::Type::kInt) return static_cast<int>(port.intVal);
  const std::string& s = port.strVal;
  // Numbers are tried before names. One outside int's range, such as 2147483648, is not cut down
  // to fit but falls through to the name search.
  if (auto n = base::strings::ParseDecimalInt(s); n && *n >= INT_MIN && *n <= INT_MAX) return static_cast<int>(*n);
  // The first port with the name wins, and the result is its ContainerPort, not its HostPort.
  for (const auto& p : c.Ports) {
    if (p.Name == s) return static_cast<int>(p.ContainerPort);
  }
  auto ctr_json = machinery::reflect::ToJson(c);
  return base::NotFound(fmt::format("couldn't find port: {} in {}", port.String(), ctr_json.ok() ? *ctr_json : c.Name));
}

}  // namespace unicorv::pkg::corvlet::lifecycle
