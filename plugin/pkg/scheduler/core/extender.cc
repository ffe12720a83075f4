/*
 * Turns scheduling questions into JSON POSTs and the replies back into the scheduler's own types.
 * NewHTTPExtender checks the prefix, builds the transport and hands the client to HTTPExtender,
 * which keeps the settings unchanged from then on. Filter and Prioritize build their body with
 * ArgsJson, Bind builds its own, and the three share Send for the exchange and ReadReply for the
 * decoding. A failure at any step ends the call with that status, so no partial result is
 * returned.
 */
#include "plugin/pkg/scheduler/core/extender.h"

#include <fmt/format.h>

#include "client/rest/transport.h"
#include "machinery/reflect/json.h"

namespace unicorv::plugin::pkg::scheduler::core {

namespace reflect = machinery::reflect;

UNICORV_RECORD(ExtenderArgs, UNICORV_FIELD(Pod, "Pod"), UNICORV_FIELD(Nodes, "Nodes"), UNICORV_FIELD(NodeNames, "NodeNames"))
UNICORV_RECORD(ExtenderFilterResult,
    UNICORV_FIELD(Nodes, "Nodes"),
    UNICORV_FIELD(NodeNames, "NodeNames"),
    UNICORV_FIELD(FailedNodes, "FailedNodes"),
    UNICORV_FIELD(Error, "Error"))
UNICORV_RECORD(ExtenderBindingArgs,
    UNICORV_FIELD(PodName, "PodName"),
    UNICORV_FIELD(PodNamespace, "PodNamespace"),
    UNICORV_FIELD(PodUID, "PodUID"),
    UNICORV_FIELD(Node, "Node"))
UNICORV_RECORD(ExtenderBindingResult, UNICORV_FIELD(Error, "Error"))

namespace {

// Used when the policy gives no positive time-out.
constexpr auto kDefaultTimeout = std::chrono::seconds(5);

// Exact keys are tried with a fallback that ignores letter case, so "failednodes" fills
// FailedNodes. A value of the wrong type is still an error.
template <typename T>
base::Status ReadReply(const std::string& body, T* out) {
  reflect::JsonDecodeOptions o;
  o.case_insensitive_fallback = true;
  return reflect::FromJson(body, out, o);
}

// The extender's transport: its TLS settings as a client TLS configuration
// (none: plain), reached through the environment's proxy.
base::Result<client::rest::HTTPClientOptions> MakeTransport(const api::ExtenderConfig& c) {
  client::rest::TransportConfig tc;
  if (c.TLSConfig) {
    const auto& t = *c.TLSConfig;
    // Filled by position: the order must be that of the target's members. Most are strings, so
    // swapping two would still compile and send, say, a key path as a certificate path.
    tc.TLS = {t.Insecure, t.ServerName, t.CertFile, t.KeyFile, t.CAFile, t.CertData, t.KeyData, t.CAData};
  }
  // Also run without TLS settings, on an empty configuration. Unusable settings therefore fail
  // when the extender is built, not at its first call.
  UNICORV_ASSIGN_OR_RETURN(auto tls, client::rest::TLSConfigFor(tc));
  client::rest::HTTPClientOptions o;
  o.tls = std::move(tls);
  o.proxy = client::rest::EnvironmentProxy();
  return o;
}

}  // namespace

// Does not compare EnableHttps with the prefix; NewHTTPExtender does that before it gets here.
HTTPExtender::HTTPExtender(const api::ExtenderConfig& c, std::shared_ptr<client::rest::HTTPClient> client)
    : url_(c.URLPrefix),
      filter_verb_(c.FilterVerb),
      prioritize_verb_(c.PrioritizeVerb),
      bind_verb_(c.BindVerb),
      weight_(c.Weight),
      node_cache_capable_(c.NodeCacheCapable),
      client_(std::move(client)) {}

base::Result<std::string> HTTPExtender::Send(const std::string& verb, const std::string& body) {
  client::rest::HTTPRequest req;
  req.method = "POST";
  req.url = url_ + "/" + verb;
  req.header.Set("Content-Type", "application/json");
  req.body = std::make_shared<const std::string>(body);
  UNICORV_ASSIGN_OR_RETURN(auto res, client_->Do(req));
  // Other success codes are refused too: a 201 fails the call and its body is not read.
  if (res.status != 200) {
    (void)res.body->Close();
    return base::Unavailable(fmt::format("Failed {} with extender at URL {}, code {}", verb, url_, res.status));
  }
  // Kept as a Result and not unwrapped here, so the body is closed even when reading fails; the
  // caller gets the error.
  auto data = client::rest::ReadAll(*res.body);
  (void)res.body->Close();
  return data;
}

// Sets exactly one of Nodes and NodeNames. The emplace comes before the loop so that an empty node
// list is sent as an empty list, not as a missing one.
base::Result<std::string> HTTPExtender::ArgsJson(const v1::Pod& pod, const std::vector<algorithm::NodeRef>& nodes) const {
  ExtenderArgs args;
  args.Pod = pod;
  if (node_cache_capable_) {
    args.NodeNames.emplace();
    for (const auto& n : nodes) args.NodeNames->push_back(n->ObjectMeta.Name);
  } else {
    args.Nodes.emplace();
    for (const auto& n : nodes) args.Nodes->Items.push_back(*n);
  }
  return reflect::ToJson(args);
}

base::Result<algorithm::ExtenderFilterResult> HTTPExtender::Filter(const v1::Pod& pod,
                                                                   const std::vector<algorithm::NodeRef>& nodes,
                                                                   const algorithm::NodeInfoMap& infos) {
  // Without a verb all nodes pass, none is marked failed and no request is made.
  if (filter_verb_.empty()) return algorithm::ExtenderFilterResult{nodes, {}};
  UNICORV_ASSIGN_OR_RETURN(auto body, ArgsJson(pod, nodes));
  UNICORV_ASSIGN_OR_RETURN(auto reply, Send(filter_verb_, body));
  ExtenderFilterResult r;
  UNICORV_RETURN_IF_ERROR(ReadReply(reply, &r));
  // Looked at before the nodes: a reply with both an error and nodes is a failure.
  if (!r.Error.empty()) return base::UnknownError(r.Error);
  algorithm::ExtenderFilterResult out;
  out.failed = std::move(r.FailedNodes);
  // The form of the reply decides, not just the setting: a node-cache extender may answer with
  // full nodes and then takes the second branch. Names from an extender that is not node-cache
  // capable are not read. With neither form, no node is kept.
  if (node_cache_capable_ && r.NodeNames) {
    // Names the scheduler has no aggregate for are dropped: every listed
    // node must be one the priorities can read.
    for (const auto& name : *r.NodeNames) {
      auto it = infos.find(name);
      // An entry may be null or have no node yet, so both are tested. The node passed on is the
      // scheduler's own.
      if (it != infos.end() && it->second && it->second->Node()) out.nodes.push_back(it->second->Node());
    }
  } else if (r.Nodes) {
    for (auto& n : r.Nodes->Items) out.nodes.push_back(std::make_shared<const v1::Node>(std::move(n)));
  }
  return out;
}

base::Result<algorithm::ExtenderPrioritizeResult> HTTPExtender::Prioritize(
    const v1::Pod& pod, const std::vector<algorithm::NodeRef>& nodes) {
  algorithm::ExtenderPrioritizeResult out;
  if (prioritize_verb_.empty()) {
    // Zero scores, with the result's weight left unset, so this extender does not sway the
    // ranking.
    for (const auto& n : nodes) out.priorities.push_back({n->ObjectMeta.Name, 0});
    return out;
  }
  UNICORV_ASSIGN_OR_RETURN(auto body, ArgsJson(pod, nodes));
  UNICORV_ASSIGN_OR_RETURN(auto reply, Send(prioritize_verb_, body));
  // The reply is a bare array of host and score, with no member for an error message.
  UNICORV_RETURN_IF_ERROR(ReadReply(reply, &out.priorities));
  // Scores are returned as received; the weight travels beside them for the caller to apply.
  out.weight = weight_;
  return out;
}

base::Status HTTPExtender::Bind(const v1::Binding& b) {
  if (bind_verb_.empty()) return base::FailedPrecondition("Unexpected empty bindVerb in extender");
  // Filled by position, in the order ExtenderBindingArgs declares. The binding's own metadata
  // names the pod, its target the node.
  ExtenderBindingArgs args{b.ObjectMeta.Name, b.ObjectMeta.Namespace, b.ObjectMeta.UID, b.Target.Name};
  UNICORV_ASSIGN_OR_RETURN(auto body, reflect::ToJson(args));
  UNICORV_ASSIGN_OR_RETURN(auto reply, Send(bind_verb_, body));
  ExtenderBindingResult r;
  UNICORV_RETURN_IF_ERROR(ReadReply(reply, &r));
  // A 200 reply can still carry a refusal; an empty Error means the pod was bound.
  if (!r.Error.empty()) return base::UnknownError(r.Error);
  return base::OkStatus();
}

base::Result<std::shared_ptr<algorithm::SchedulerExtender>> NewHTTPExtender(const api::ExtenderConfig& c) {
  // The scheme is matched in lower case only. An https prefix without EnableHttps is accepted.
  if (c.EnableHttps && !c.URLPrefix.starts_with("https://")) {
    return base::InvalidArgument(
        fmt::format("extender {} is configured for HTTPS but its URL prefix does not use https", c.URLPrefix));
  }
  UNICORV_ASSIGN_OR_RETURN(auto o, MakeTransport(c));
  // Nanoseconds: 1000000000 is one second. Zero and negative values both fall back to the default.
  o.timeout = c.HTTPTimeout > 0 ? std::chrono::nanoseconds(c.HTTPTimeout) : std::chrono::nanoseconds(kDefaultTimeout);
  return std::shared_ptr<algorithm::SchedulerExtender>(std::make_shared<HTTPExtender>(c, client::rest::NewHTTPClient(o)));
}

}  // namespace unicorv::plugin::pkg::scheduler::core
