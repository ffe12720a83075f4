/*
 * Turns a request on a pod into the URL and transport to connect to. Logs, exec, attach and
 * port-forward go to the agent on the pod's node: the pod is loaded, a container is settled on
 * where one is needed, and AgentLocation builds the URL from the node's connection details.
 * ResourceLocation instead addresses the pod's own IP with a transport given by the caller.
 * Nothing is dialled here, and errors come back as the second half of the pair.
 */
#include "pkg/registry/core/pod/location.h"

#include <fmt/format.h>

#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/ip.h"
#include "pkg/registry/core/corestore/target.h"
#include "pkg/registry/core/pod/strategy.h"

namespace unicorv::pkg::registry::core::pod {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace net = ::unicorv::machinery::util::net;

namespace {

// For requests that can't be met as asked, such as an unknown container or a pod without a node;
// errors from lookups are passed on unchanged instead.
registryrest::Error BadRequest(std::string message) { return apierrors::ToError(apierrors::NewBadRequest(message)); }

// The node agent's URL for `path` and `query` on the pod's node.
std::pair<registryrest::Location, registryrest::Error> AgentLocation(const ConnectionInfoGetter& conn, const registryrest::Context& ctx,
                                                     const std::string& node, const std::string& path,
                                                     const base::strings::QueryValues& query) {
  auto [info, err] = conn.GetConnectionInfo(ctx, node);
  if (err) return {{}, err};
  registryrest::Location loc;
  loc.url.scheme = info.Scheme;
  loc.url.host = net::JoinHostPort(info.Hostname, info.Port);
  loc.url.path = path;
  loc.url.raw_query = base::strings::EncodeQuery(query);
  // The transport comes with the node's connection details, so it has to travel with the URL built
  // from them.
  loc.transport = info.Transport;
  return {loc, {}};
}

std::pair<registryrest::Location, registryrest::Error> StreamLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                      const registryrest::Context& ctx, const std::string& name,
                                                      const std::string& container, const std::string& word,
                                                      base::strings::QueryValues query) {
  // The order decides which error is seen: a missing pod first, then a bad container, then a
  // missing node. An unscheduled pod asked for an unknown container reports the container.
  auto [pod, err] = GetPod(pods, ctx, name);
  if (err) return {{}, err};
  auto [c, cerr] = ContainerFor(*pod, container, name);
  if (cerr) return {{}, cerr};
  if (pod->Spec.NodeName.empty()) return {{}, BadRequest(fmt::format("pod {} does not have a host assigned", name))};
  // The container is the name ContainerFor settled on, not the raw request, which may be empty.
  // For word "exec", pod "web" in "ns" and container "app", the path is "/exec/ns/web/app".
  return AgentLocation(conn, ctx, pod->Spec.NodeName,
                       fmt::format("/{}/{}/{}/{}", word, pod->ObjectMeta.Namespace, pod->ObjectMeta.Name, c), query);
}

// Containers first, then init containers; names compare exactly.
bool PodHasContainerWithName(const api::Pod& pod, const std::string& name) {
  for (const auto* list : {&pod.Spec.Containers, &pod.Spec.InitContainers}) {
    for (const api::Container& c : *list) {
      if (c.Name == name) return true;
    }
  }
  return false;
}

// The names in spec order, joined by single blanks.
std::string ContainerNames(const std::vector<api::Container>& containers) {
  std::vector<std::string> names;
  for (const api::Container& c : containers) names.push_back(c.Name);
  return base::strings::Join(names, " ");
}

// A flag that is off leaves its key out altogether instead of sending a zero.
void StreamFlags(base::strings::QueryValues& q, bool in, bool out, bool err, bool tty) {
  if (in) q["input"].push_back("1");
  if (out) q["output"].push_back("1");
  if (err) q["error"].push_back("1");
  if (tty) q["tty"].push_back("1");
}

}  // namespace

// Settles which container a request means; pod_name serves only the messages. A requested name may
// be a regular or an init container. Without one, the choice is made only when there is exactly
// one regular container, even if init containers exist beside it.
std::pair<std::string, registryrest::Error> ContainerFor(const api::Pod& pod, const std::string& requested,
                                                 const std::string& pod_name) {
  if (!requested.empty()) {
    if (PodHasContainerWithName(pod, requested)) return {requested, {}};
    return {"", BadRequest(fmt::format("container {} is not valid for pod {}", requested, pod_name))};
  }
  // Handled apart from the message below, which would otherwise offer an empty list to choose
  // from.
  if (pod.Spec.Containers.empty()) {
    return {"", BadRequest(fmt::format("a container name must be specified for pod {}", pod_name))};
  }
  if (pod.Spec.Containers.size() == 1) return {pod.Spec.Containers[0].Name, {}};
  // For containers a and b and init container i, the text ends in "choose one of: [a b] or one of
  // the init containers: [i]".
  std::string msg = fmt::format("a container name must be specified for pod {}, choose one of: [{}]", pod_name,
                                ContainerNames(pod.Spec.Containers));
  if (!pod.Spec.InitContainers.empty()) {
    msg += fmt::format(" or one of the init containers: [{}]", ContainerNames(pod.Spec.InitContainers));
  }
  return {"", BadRequest(msg)};
}

// The id carries the pod name and may carry a scheme and a port; only the name is used to look up
// the pod.
std::pair<registryrest::Location, registryrest::Error> ResourceLocation(const registryrest::Getter& pods,
                                                        std::shared_ptr<net::RoundTripper> transport,
                                                        const registryrest::Context& ctx, const std::string& id) {
  net::SchemeNamePort snp = net::SplitSchemeNamePort(id);
  if (!snp.valid) return {{}, BadRequest(fmt::format("invalid pod request {}", apierrors::Quote(id)))};
  auto [pod, err] = GetPod(pods, ctx, snp.name);
  if (err) return {{}, err};
  std::string port = snp.port;
  // A port in the id wins. Otherwise the first container that declares any port supplies its first
  // one: if a declares none and b declares 8080 and 9090, the result is 8080.
  if (port.empty()) {
    for (const api::Container& c : pod->Spec.Containers) {
      if (!c.Ports.empty()) {
        port = std::to_string(c.Ports[0].ContainerPort);
        break;
      }
    }
  }
  // The pod's address is written by its node agent, not by the API server.
  if (registryrest::Error terr = corestore::CheckProxyTarget(pod->Status.PodIP)) return {{}, terr};
  registryrest::Location loc;
  loc.url.scheme = snp.scheme;
  // With no port in the id or the spec, the host is the bare address and the port is left to the
  // scheme's default.
  loc.url.host = port.empty() ? pod->Status.PodIP : net::JoinHostPort(pod->Status.PodIP, port);
  loc.transport = std::move(transport);
  return {loc, {}};
}

// Has three outcomes: a location, an error, or neither. Callers must check for the empty location
// as well as the error.
std::pair<std::optional<registryrest::Location>, registryrest::Error> LogLocation(const registryrest::Getter& pods,
                                                                  const ConnectionInfoGetter& conn,
                                                                  const registryrest::Context& ctx, const std::string& name,
                                                                  const api::PodLogOptions& opts) {
  auto [pod, err] = GetPod(pods, ctx, name);
  if (err) return {std::nullopt, err};
  auto [c, cerr] = ContainerFor(*pod, opts.Container, name);
  if (cerr) return {std::nullopt, cerr};
  // A pod not yet placed on a node is no error for logs, unlike for exec, attach and port-forward.
  // The container check has already run, so a wrong name is still reported.
  if (pod->Spec.NodeName.empty()) return {std::nullopt, {}};
  base::strings::QueryValues q;
  if (opts.Follow) q["follow"].push_back("true");
  if (opts.Previous) q["previous"].push_back("true");
  if (opts.Timestamps) q["timestamps"].push_back("true");
  // The optional values are tested for presence, not for being non-zero: a TailLines of 0 is sent
  // as "tailLines=0", while an unset one is left out.
  if (opts.SinceSeconds) q["sinceSeconds"].push_back(std::to_string(*opts.SinceSeconds));
  if (opts.SinceTime) q["sinceTime"].push_back(opts.SinceTime->FormatRFC3339());
  if (opts.TailLines) q["tailLines"].push_back(std::to_string(*opts.TailLines));
  if (opts.LimitBytes) q["limitBytes"].push_back(std::to_string(*opts.LimitBytes));
  auto [loc, lerr] = AgentLocation(
      conn, ctx, pod->Spec.NodeName,
      fmt::format("/containerLogs/{}/{}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name, c), q);
  if (lerr) return {std::nullopt, lerr};
  return {loc, {}};
}

std::pair<registryrest::Location, registryrest::Error> ExecLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                    const registryrest::Context& ctx, const std::string& name,
                                                    const api::PodExecOptions& opts) {
  base::strings::QueryValues q;
  StreamFlags(q, opts.Stdin, opts.Stdout, opts.Stderr, opts.TTY);
  // Each argument becomes a value of its own under the same key, which keeps their order and
  // boundaries: {"ls", "-l"} gives two "command" values, not one joined string.
  for (const std::string& c : opts.Command) q["command"].push_back(c);
  return StreamLocation(pods, conn, ctx, name, opts.Container, "exec", std::move(q));
}

// Differs from ExecLocation in the path word and in sending no command.
std::pair<registryrest::Location, registryrest::Error> AttachLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                      const registryrest::Context& ctx, const std::string& name,
                                                      const api::PodAttachOptions& opts) {
  base::strings::QueryValues q;
  StreamFlags(q, opts.Stdin, opts.Stdout, opts.Stderr, opts.TTY);
  return StreamLocation(pods, conn, ctx, name, opts.Container, "attach", std::move(q));
}

// Forwarding concerns the pod as a whole, so no container is chosen and the path ends at the pod
// name. That is why StreamLocation isn't used and the node check is repeated here.
std::pair<registryrest::Location, registryrest::Error> PortForwardLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                           const registryrest::Context& ctx, const std::string& name,
                                                           const api::PodPortForwardOptions& opts) {
  auto [pod, err] = GetPod(pods, ctx, name);
  if (err) return {{}, err};
  if (pod->Spec.NodeName.empty()) return {{}, BadRequest(fmt::format("pod {} does not have a host assigned", name))};
  base::strings::QueryValues q;
  if (!opts.Ports.empty()) {
    std::string ports;
    // Unlike the exec arguments, the ports share one value: {80, 443} becomes "80,443". An empty
    // list sends no "port" key.
    for (int32_t p : opts.Ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    q["port"].push_back(ports);
  }
  return AgentLocation(conn, ctx, pod->Spec.NodeName,
                       fmt::format("/portForward/{}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name), q);
}

}  // namespace unicorv::pkg::registry::core::pod
