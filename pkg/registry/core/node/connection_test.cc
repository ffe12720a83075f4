// How the API server picks a node agent's address, port and scheme.
#include "pkg/registry/core/node/connection.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/node/strategy.h"

namespace unicorv::pkg::registry::core::node {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;

class Nodes final : public rest::Getter {
 public:
  std::map<std::string, pkg::api::Node> nodes;
  rest::ObjectPtr New() const override { return runtime::MakeObject(pkg::api::Node{}); }
  rest::ObjectResult Get(const rest::Context&, const std::string& name, const rest::metav1::GetOptions&) const override {
    if (name == "not-a-node") return {runtime::MakeObject(pkg::api::Pod{}), {}};
    auto it = nodes.find(name);
    if (it == nodes.end()) return {nullptr, apierrors::ToError(apierrors::NewNotFound({"", "nodes"}, name))};
    return {runtime::MakeObject(it->second), {}};
  }
};

// A port of 0 plays the node that reports none, and the label is set only when a name is given, so
// other nodes have no such label rather than an empty one.
pkg::api::Node NodeWith(std::vector<pkg::api::NodeAddress> addrs, int32_t port = 0, std::string hostname_label = "") {
  pkg::api::Node n;
  n.Status.Addresses = std::move(addrs);
  n.Status.DaemonEndpoints.CorvletEndpoint.Port = port;
  if (!hostname_label.empty()) n.ObjectMeta.Labels[pkg::api::kLabelHostname] = hostname_label;
  return n;
}

TEST(NodeConnectionInfo, AddressPortAndScheme) {
  auto nodes = std::make_shared<Nodes>();
  // The ExternalIP comes first in the list but InternalIP is preferred, so the order of types must
  // win over the order of addresses. The second InternalIP shows that the first of a type is
  // taken.
  nodes->nodes["both"] = NodeWith({{"ExternalIP", "192.0.2.7"}, {"InternalIP", "10.0.0.9"}, {"InternalIP", "10.0.0.10"}},
                                  10250);
  nodes->nodes["label"] = NodeWith({{"ExternalIP", "192.0.2.8"}}, 0, "host-b");
  // InternalDNS is not among the preferred types below, so this node has an address but none that
  // may be picked.
  nodes->nodes["none"] = NodeWith({{"InternalDNS", "b.internal"}});
  // This address is of a preferred type, so it is picked and only then refused by the target
  // check.
  nodes->nodes["loop"] = NodeWith({{"InternalIP", "127.0.0.1"}});
  // A default port unlike the 10250 that "both" reports lets the results show which of the two was
  // used.
  CorvletClientConfig cfg{.Port = 4194, .PreferredAddressTypes = {"Hostname", "InternalIP", "ExternalIP"}};
  NodeConnectionInfoGetter https(nodes, cfg);
  rest::Context ctx;

  // The first address of the first preferred type present; the node's own
  // port wins over the default.
  auto [both, err] = https.GetConnectionInfo(ctx, "both");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(both.Scheme, "https");
  EXPECT_EQ(both.Hostname, "10.0.0.9");
  EXPECT_EQ(both.Port, "10250");
  // No Hostname address: the host-name label; no port reported: the default.
  auto [label, lerr] = https.GetConnectionInfo(ctx, "label");
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(label.Hostname, "host-b");
  EXPECT_EQ(label.Port, "4194");

  auto [none, nerr] = https.GetConnectionInfo(ctx, "none");
  // The text lists what the node did report, as type and address, so an operator can see why
  // nothing fitted.
  EXPECT_EQ(nerr.Text(), "no preferred addresses found; known addresses: [{InternalDNS b.internal}]");
  EXPECT_EQ(https.GetConnectionInfo(ctx, "loop").second.Text(), "address not allowed as a proxy target: \"127.0.0.1\"");
  EXPECT_FALSE(https.GetConnectionInfo(ctx, "missing").second.IsNull());
  // The lookup itself succeeds here; the error comes from the failed cast to Node.
  EXPECT_EQ(https.GetConnectionInfo(ctx, "not-a-node").second.Text(), "unexpected type *Pod");

  // The first getter took its own copy of the configuration, so this change affects only the one
  // built next.
  cfg.EnableHttps = false;
  NodeConnectionInfoGetter plain(nodes, cfg);
  EXPECT_EQ(plain.GetConnectionInfo(ctx, "both").first.Scheme, "http");
}

// "nodes/proxy": the agent's own port is the agent, with its scheme and its
// credentials; any other port on the node goes through the plain proxy
// transport with the scheme the id names.
TEST(NodeProxyTarget, OnlyTheAgentsPortGetsTheAgentTransport) {
  auto nodes = std::make_shared<Nodes>();
  nodes->nodes["n"] = NodeWith({{"InternalIP", "10.0.0.9"}}, 10250);
  // Only their identity matters here.
  struct Transport final : machinery::util::net::RoundTripper {
    base::Result<machinery::util::net::Response> RoundTrip(machinery::util::net::Request&) override {
      // Nothing in this test sends a request, so the transport need not do more than return an
      // error.
      return base::Unimplemented("not sent");
    }
  };
  std::shared_ptr<machinery::util::net::RoundTripper> agent = std::make_shared<Transport>();
  std::shared_ptr<machinery::util::net::RoundTripper> proxy = std::make_shared<Transport>();
  // Only the transport is set; HTTPS and the port come from the defaults of CorvletClientConfig.
  NodeConnectionInfoGetter conn(nodes, {.Transport = agent});
  rest::Context ctx;
  struct Case {
    std::string id, scheme, host;
    std::shared_ptr<machinery::util::net::RoundTripper> transport;
  };
  // The first three ids all mean the agent: no port, its port, and its port with another scheme,
  // which is ignored. The last three name other ports and must get the proxy transport.
  for (const Case& c : {
           Case{"n", "https", "10.0.0.9:10250", agent},
           Case{"n:10250", "https", "10.0.0.9:10250", agent},
           Case{"http:n:10250", "https", "10.0.0.9:10250", agent},
           Case{"n:4194", "", "10.0.0.9:4194", proxy},
           Case{"http:n:80", "http", "10.0.0.9:80", proxy},
           Case{"https:n:8443", "https", "10.0.0.9:8443", proxy},
       }) {
    auto [loc, err] = ResourceLocation(conn, proxy, ctx, c.id);
    ASSERT_FALSE(err) << c.id << ": " << err.Text();
    EXPECT_EQ(loc.url.scheme, c.scheme) << c.id;
    EXPECT_EQ(loc.url.host, c.host) << c.id;
    // Comparing shared pointers compares the objects they point to by address, so two transports
    // of the same type still count as different.
    EXPECT_EQ(loc.transport, c.transport) << c.id;
  }
  // An unsupported scheme, too many parts and an empty name. The code 400 shows they were turned
  // down as ids: a lookup in the fake store would have given not found instead.
  for (std::string bad : {"ftp:n:21", "a:b:c:d", ":80"}) {
    const auto err = ResourceLocation(conn, proxy, ctx, bad).second;  // the status lives in it
    const auto* st = apierrors::AsStatusError(err);
    ASSERT_NE(st, nullptr) << bad;
    EXPECT_EQ(st->ErrStatus.Code, 400) << bad;
  }
}

// Nodes are selected by name and by the unschedulable mark; a watch that
// pins the name uses the name index.
TEST(NodeSelection, UnschedulableMarkAndNameIndex) {
  pkg::api::Node open, cordoned;
  open.ObjectMeta.Name = "n1";
  cordoned.ObjectMeta.Name = "n2";
  cordoned.Spec.Unschedulable = true;
  // The mark is written out as "false" rather than left out, so a selector for
  // spec.unschedulable=false finds open nodes too.
  EXPECT_EQ(NodeToSelectableFields(open),
            (machinery::fields::Set{{"metadata.name", "n1"}, {"spec.unschedulable", "false"}}));
  // The label selector accepts everything, so the two results below depend on the field selector
  // alone.
  auto pred = MatchNode(machinery::labels::Selector::Everything(),
                        machinery::fields::ParseSelectorOrDie("spec.unschedulable=true"));
  runtime::Object a = runtime::Object::From(open), b = runtime::Object::From(cordoned);
  EXPECT_FALSE(*pred.Matches(a));
  EXPECT_TRUE(*pred.Matches(b));
  // A selector that pins the name yields one index entry with the value to look up.
  EXPECT_EQ(MatchNode(machinery::labels::Selector::Everything(), machinery::fields::ParseSelectorOrDie("metadata.name=n2"))
                .MatcherIndex(),
            (std::vector<server::storage::MatchValue>{{"metadata.name", "n2"}}));
  // An object of another type gives an error instead of an empty field set.
  runtime::Object pod = runtime::Object::From(pkg::api::Pod{});
  EXPECT_EQ(GetAttrs()(pod).status().message(), "not a node");
}

// An export for another cluster drops the status the old node reported;
// an exact one keeps it; only nodes are exported.
TEST(NodeExport, StatusClearedUnlessExact) {
  pkg::api::Node n = NodeWith({{"InternalIP", "10.0.0.9"}}, 10250);
  n.ObjectMeta.Name = "n1";
  n.Spec.Unschedulable = true;
  // Each round starts from a fresh object because Export changes the one it is given.
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact);
    runtime::Object o = runtime::Object::From(n);
    ASSERT_FALSE(Strategy()->Export(rest::Context{}, o, exact));
    const auto* got = o.As<pkg::api::Node>();
    EXPECT_EQ(got->ObjectMeta.Name, "n1");
    EXPECT_TRUE(got->Spec.Unschedulable);
    // Without exact, both parts of the status are empty: no addresses and port 0. With it, the one
    // address and 10250 remain. The name and the spec survive either way.
    EXPECT_EQ(got->Status.Addresses.size(), exact ? 1u : 0u);
    EXPECT_EQ(got->Status.DaemonEndpoints.CorvletEndpoint.Port, exact ? 10250 : 0);
  }
  runtime::Object pod = runtime::Object::From(pkg::api::Pod{});
  EXPECT_EQ(Strategy()->Export(rest::Context{}, pod, false).Text(), "unexpected object: Pod");
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::node
