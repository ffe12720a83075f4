/*
 * Turns a container's probe spec into one success or failure. Probe picks the spec for the asked
 * type, RunWithRetries repeats RunOnce while the probe ends in an error, and RunOnce hands the
 * work to the exec, HTTP or TCP prober held in the dependencies. Exec probes reach the container
 * through an adapter that makes the command runner look like a local command; the network probes
 * first go through ResolvePort, which callers may also use alone. An error and a failed verdict
 * both give a failure result, but only the error also fills the status returned.
 */
#include "pkg/corvlet/prober/prober.h"

#include <fmt/format.h>

#include <cctype>

#include "base/log.h"
#include "base/lookup.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/runtime/object.h"
#include "machinery/util/net/url.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/util/execbound/execbound.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::prober {
namespace {

namespace uexec = ::unicorv::pkg::util::exec;
namespace execbound = ::unicorv::pkg::corvlet::util::execbound;
namespace net = ::unicorv::machinery::util::net;
using probe::Outcome;

// A command run in a container, as a local command would be.
class ExecInContainer : public uexec::Cmd {
 public:
  ExecInContainer(std::shared_ptr<container::ContainerCommandRunner> runner, container::ContainerID id,
                  std::vector<std::string> cmd, container::Duration timeout, base::ShareOwner owner)
      : runner_(std::move(runner)),
        id_(std::move(id)),
        cmd_(std::move(cmd)),
        timeout_(timeout),
        owner_(std::move(owner)) {}

  uexec::CmdOutput CombinedOutput() override {
    container::CommandOutput r = execbound::RunInContainerWithin(runner_, id_, cmd_, timeout_, owner_);
    // A command ended at its time-out fails the probe with the reason as
    // its output, like one that exited badly.
    if (base::Is(r.Err.status, execbound::kErrCommandTimedOut)) {
      // Reported as an exit with code -1 and not as a plain error, so the exec prober sees a
      // command that ran and ended badly. Other runner errors pass through below unchanged.
      return {r.Err.status.message(),
              uexec::RunError::Exit(std::make_shared<uexec::CodeExitError>(r.Err.status, -1))};
    }
    return {std::move(r.Output), std::move(r.Err)};
  }
  // Only CombinedOutput reaches the container. The other ways to run answer with an error, and the
  // setters drop what they are given, so an exec prober must not depend on them.
  uexec::CmdOutput Output() override { return {"", uexec::RunError::Of(base::Unimplemented("unimplemented"))}; }
  uexec::RunError Run() override { return uexec::RunError::Of(base::Unimplemented("unimplemented")); }
  void SetDir(std::string) override {}
  void SetEnv(std::vector<std::string>) override {}
  void SetStderr(uexec::Writer) override {}
  void SetStdin(std::string) override {}
  void SetStdout(uexec::Writer) override {}
  void Stop() override {}

 private:
  std::shared_ptr<container::ContainerCommandRunner> runner_;
  container::ContainerID id_;
  std::vector<std::string> cmd_;
  container::Duration timeout_;
  base::ShareOwner owner_;
};

// Every byte of `p` may stand in a path as it is: path bytes, brackets
// and whole "%XX" escapes only.
bool ValidlyEscapedPath(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '[' || p[i] == ']') continue;
    if (p[i] == '%') {
      // An escape needs two hex digits after the sign: "%2" at the end has i + 2 equal to the size
      // and is refused. The casts matter because isxdigit is undefined for negative char values.
      if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
        return false;
      }
      // Steps over the digits: in "/a%2Fb" the sign is at 2, i becomes 4, and the loop goes on
      // with "b" at 5.
      i += 2;
    } else if (base::strings::PathEscape(p.substr(i, 1)) != p.substr(i, 1)) {
      return false;  // a byte the path escaper would escape
    }
  }
  return true;
}

// The path as a request line may carry it: a validly escaped one as
// written, else its text (unescaped where it can be) escaped anew. A path
// that is no URL reference is taken as text, so it is still sent.
std::string RequestPath(std::string_view written, bool parsed) {
  // Tested before any unescaping, so a written "%2F" stays as it is and does not turn into a path
  // separator.
  if (parsed && ValidlyEscapedPath(written)) return std::string(written);
  if (parsed) {
    // Unescaping first avoids escaping twice: in "a%20b c" the "%20" becomes a space again before
    // the whole text is escaped, and does not end up as "%2520".
    if (auto text = base::strings::PathUnescape(written); text.ok()) return base::strings::PathEscape(*text);
  }
  return base::strings::PathEscape(written);
}

std::string BuildURL(const std::string& scheme, const std::string& host, int port, const std::string& path) {
  net::Url u;
  auto parsed = net::ParseUrl(path);
  if (parsed.ok()) {
    u = *std::move(parsed);
    u.path = RequestPath(u.path, true);
  } else {
    // With no parsed parts to keep, the whole text goes into the path, including any "?" in it.
    u.path = RequestPath(path, false);
  }
  // Set after parsing, so a scheme or host written inside the path is overwritten by the probe's
  // own.
  u.scheme = scheme;
  u.host = probe::tcp::JoinHostPort(host, port);
  return u.String();
}

probe::http::Header BuildHeader(const std::vector<v1::HTTPHeader>& headers) {
  probe::http::Header out;
  // A repeated header name gathers its values in the order given; a later one does not replace an
  // earlier one.
  for (const auto& h : headers) out[h.Name].push_back(h.Value);
  return out;
}

class ContainerProberImpl : public Prober {
 public:
  explicit ContainerProberImpl(ProberDeps d) : d_(std::move(d)) {
    if (!d_.exec) d_.exec = probe::exec::New();
    if (!d_.http) d_.http = probe::http::New();
    if (!d_.tcp) d_.tcp = probe::tcp::New();
  }

  ProbeOutcome Probe(ProbeType type, const v1::Pod& pod, const v1::PodStatus& status, const v1::Container& c,
                     const container::ContainerID& id) override {
    // Null here means an unknown type, while a known type whose box is empty means the container
    // has no such probe. The first is an error, the second a success.
    const ::unicorv::pkg::api::Box<v1::Probe>* spec = nullptr;
    if (type == ProbeType::kLiveness) spec = &c.LivenessProbe;
    if (type == ProbeType::kReadiness) spec = &c.ReadinessProbe;
    std::string kind = ProbeTypeText(type);
    if (spec == nullptr) return {results::Result::kFailure, base::InvalidArgument(fmt::format("Unknown probe type: {}", base::strings::Quote(kind)))};
    std::string ctr_name = fmt::format("{}:{}", util::format::Pod(pod), c.Name);
    if (!spec->has_value()) {
      base::LogWarning("{} probe for {} is nil", kind, ctr_name);
      return {results::Result::kSuccess, {}};
    }
    Outcome out = RunWithRetries(**spec, pod, status, c, id);
    // Both must hold. A result other than success counts as failed even when no error came with
    // it.
    if (out.error.ok() && out.result == probe::kSuccess) {
      UNICORV_V(3)("{} probe for {} succeeded", kind, base::strings::Quote(ctr_name));
      return {results::Result::kSuccess, {}};
    }
    // Looked up only once the probe has not succeeded. A missing reference costs the event but
    // does not change the result.
    container::RefManager::RefPtr ref = d_.refs ? d_.refs->GetRef(id) : nullptr;
    if (!ref) base::LogWarning("No ref for container {} ({})", base::strings::Quote(id.String()), ctr_name);
    if (!out.error.ok()) {
      UNICORV_V(1)("{} probe for {} errored: {}", kind, base::strings::Quote(ctr_name), out.error.message());
      Record(ref, fmt::format("{} probe errored: {}", kind, out.error.message()));
    } else {
      UNICORV_V(1)("{} probe for {} failed ({}): {}", kind, base::strings::Quote(ctr_name), out.result, out.output);
      Record(ref, fmt::format("{} probe failed: {}", kind, out.output));
    }
    // The status tells the caller which case this is: the worker in prober_manager.cc leaves its
    // run of results untouched on an error, but counts a failure that has none.
    return {results::Result::kFailure, out.error};
  }

 private:
  void Record(const container::RefManager::RefPtr& ref, const std::string& message) {
    if (!ref || !d_.recorder) return;
    d_.recorder->Event(machinery::runtime::Object::From(*ref), client::tools::record::kEventTypeWarning, "Unhealthy",
                       message);
  }

  Outcome RunWithRetries(const v1::Probe& p, const v1::Pod& pod, const v1::PodStatus& status, const v1::Container& c,
                         const container::ContainerID& id) {
    Outcome out;
    // Only errors are tried again; a failed verdict returns at once. There is no pause between
    // attempts, and each gets the full time-out, so with 5 seconds three attempts may use 15.
    for (int i = 0; i < kMaxProbeRetries; ++i) {
      out = RunOnce(p, pod, status, c, id);
      if (out.error.ok()) return out;
    }
    return out;
  }

  Outcome RunOnce(const v1::Probe& p, const v1::Pod& pod, const v1::PodStatus& status, const v1::Container& c,
                  const container::ContainerID& id) {
    auto timeout = std::chrono::seconds(p.TimeoutSeconds);
    // The handlers are tried in the order exec, HTTP, TCP, and the first one set is the only one
    // run.
    if (p.Handler.Exec) {
      UNICORV_V(4)("Exec-Probe Pod: {}, Container: {}, Command: [{}]", util::format::Pod(pod), c.Name,
                   base::strings::Join(p.Handler.Exec->Command, " "));
      // The command is expanded from the container's declared environment before it runs, while
      // the log line above shows it as written.
      ExecInContainer cmd(d_.runner, id, container::ExpandContainerCommandOnlyStatic(p.Handler.Exec->Command, c.Env),
                          timeout, execbound::CommandOwner(pod));
      return d_.exec->Probe(cmd);
    }
    // A host the pod's author names is looked up within its namespace's
    // share of the lookups.
    base::LookupOwnerScope lookups(execbound::CommandOwner(pod));
    if (p.Handler.HTTPGet) {
      const v1::HTTPGetAction& a = *p.Handler.HTTPGet;
      std::string scheme = base::strings::ToLower(a.Scheme);
      std::string host = a.Host.empty() ? status.PodIP : a.Host;
      auto port = ResolvePort(a.Port, c);
      // A port that cannot be resolved is an error, not a failed verdict, so it takes the retry
      // path too.
      if (!port.ok()) return {probe::kUnknown, "", port.status()};
      UNICORV_V(4)("HTTP-Probe Host: {}://{}, Port: {}, Path: {}", scheme, host, *port, a.Path);
      std::string url = BuildURL(scheme, host, *port, a.Path);
      auto header = BuildHeader(a.HTTPHeaders);
      UNICORV_V(4)("HTTP-Probe Headers: {}", probe::http::HeaderLogText(header));
      return d_.http->Probe(url, header, timeout);
    }
    if (p.Handler.TCPSocket) {
      const v1::TCPSocketAction& a = *p.Handler.TCPSocket;
      auto port = ResolvePort(a.Port, c);
      if (!port.ok()) return {probe::kUnknown, "", port.status()};
      std::string host = a.Host.empty() ? status.PodIP : a.Host;
      UNICORV_V(4)("TCP-Probe Host: {}, Port: {}, Timeout: {}", host, *port,
                   machinery::apis::meta::v1::Duration{std::chrono::nanoseconds(timeout).count()}.String());
      return d_.tcp->Probe(host, *port, timeout);
    }
    base::LogWarning("Failed to find probe builder for container: {}", c.Name);
    return {probe::kUnknown, "",
            base::InvalidArgument(fmt::format("Missing probe handler for {}:{}", util::format::Pod(pod), c.Name))};
  }

  // Changed only in the constructor, which fills in missing probers; calls just read it, so
  // workers can share one prober.
  ProberDeps d_;
};

}  // namespace

std::string ProbeTypeText(ProbeType t) {
  switch (t) {
    case ProbeType::kLiveness:
      return "Liveness";
    case ProbeType::kReadiness:
      return "Readiness";
  }
  return "UNKNOWN";
}

std::unique_ptr<Prober> NewProber(ProberDeps deps) { return std::make_unique<ContainerProberImpl>(std::move(deps)); }

base::Result<int> ResolvePort(const v1::IntOrString& port, const v1::Container& c) {
  int64_t n = -1;
  if (port.type == machinery::util::intstr::Type::kInt) {
    n = port.intVal;
  } else if (port.type == machinery::util::intstr::Type::kString) {
    bool found = false;
    for (const auto& p : c.Ports) {
      // Names are tried before numbers: the text "8080" gives 9090 if a port of that name has
      // containerPort 9090. Among equal names the first wins.
      if (p.Name == port.strVal) {
        n = p.ContainerPort;
        found = true;
        break;
      }
    }
    if (!found) {
      auto number = base::strings::ParseDecimalInt(port.strVal);
      if (!number) {
        return base::InvalidArgument(
            fmt::format("port {} is neither a port name of the container nor a number", base::strings::Quote(port.strVal)));
      }
      n = *number;
    }
  } else {
    // Field by field: without a kind the value has no text form of its own.
    return base::InvalidArgument(fmt::format("IntOrString had no kind: {{Type:{} IntVal:{} StrVal:{}}}",
                                             static_cast<int64_t>(port.type), port.intVal, port.strVal));
  }
  // Checked for every source of the number, a named containerPort included, so 0 and 65536 are
  // refused wherever they come from. It also makes the narrowing to int below lossless.
  if (n < 1 || n > 65535) return base::InvalidArgument(fmt::format("invalid port number: {}", n));
  return static_cast<int>(n);
}

}  // namespace unicorv::pkg::corvlet::prober
