// How the API server picks a node agent's address, port and scheme.
#include "pkg/registry/core/node/connection.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::registry::core::node {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;

class Nodes final : public rest::Getter {
 public:
  std::map<std::string, pkg::api::Node> nodes;
  rest::ObjectPtr New() const override { return runtime::MakeObject(pkg::api::Node{}); }
  rest::ObjectResult Get(const rest::Context&, const std::string& name, const rest::metav1::GetOptions&) const override {
    auto it = nodes.find(name);
    if (it == nodes.end()) return {nullptr, apierrors::ToError(apierrors::NewNotFound({"", "nodes"}, name))};
    return {runtime::MakeObject(it->second), {}};
  }
};

pkg::api::Node NodeWith(std::vector<pkg::api::NodeAddress> addrs, int32_t port = 0, std::string hostname_label = "") {
  pkg::api::Node n;
  n.Status.Addresses = std::move(addrs);
  n.Status.DaemonEndpoints.CorvletEndpoint.Port = port;
  if (!hostname_label.empty()) n.ObjectMeta.Labels[pkg::api::kLabelHostname] = hostname_label;
  return n;
}

TEST(NodeConnectionInfo, AddressPortAndScheme) {
  auto nodes = std::make_shared<Nodes>();
  nodes->nodes["both"] = NodeWith({{"ExternalIP", "192.0.2.7"}, {"InternalIP", "10.0.0.9"}, {"InternalIP", "10.0.0.10"}},
                                  10250);
  nodes->nodes["label"] = NodeWith({{"ExternalIP", "192.0.2.8"}}, 0, "host-b");
  nodes->nodes["none"] = NodeWith({{"InternalDNS", "b.internal"}});
  nodes->nodes["loop"] = NodeWith({{"InternalIP", "127.0.0.1"}});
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
  EXPECT_EQ(nerr.Text(), "no preferred addresses found; known addresses: [{InternalDNS b.internal}]");
  EXPECT_EQ(https.GetConnectionInfo(ctx, "loop").second.Text(), "address not allowed as a proxy target: \"127.0.0.1\"");
  EXPECT_FALSE(https.GetConnectionInfo(ctx, "missing").second.IsNull());

  cfg.EnableHttps = false;
  NodeConnectionInfoGetter plain(nodes, cfg);
  EXPECT_EQ(plain.GetConnectionInfo(ctx, "both").first.Scheme, "http");
  EXPECT_EQ(ResourceLocation(plain, ctx, "both").first.url.String(), "http://10.0.0.9:10250");
  EXPECT_EQ(ResourceLocation(plain, ctx, "http:both:80").first.url.String(), "http://10.0.0.9:80");
  EXPECT_FALSE(ResourceLocation(plain, ctx, "https:both:4194").second.IsNull());
  EXPECT_EQ(ResourceLocation(https, ctx, "https:both:4194").first.url.String(), "https://10.0.0.9:4194");
  EXPECT_FALSE(ResourceLocation(https, ctx, "http:both:4194").second.IsNull());
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::node
