/*
 * Exercises the node helpers on hand-built nodes. The name and address tests call the helpers
 * directly; the write tests go through FakeNodes, which merges each patch into a stored node with
 * the strategic merge library, so they can check both the text sent and the node that results.
 * Setting its fail flag makes later writes return an Unavailable error, which shows how failures
 * are reported.
 */
#include "pkg/util/node/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "machinery/api/resource/quantity.h"
#include "machinery/util/strategicpatch/patch.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::util::node {
namespace {

api::Node WithAddresses(std::vector<api::NodeAddress> addrs) {
  api::Node n;
  n.ObjectMeta.Name = "node-a";
  n.Status.Addresses = std::move(addrs);
  return n;
}

TEST(NodeHelpersTest, Hostname) {
  EXPECT_EQ(GetHostname("  Node-1 "), "node-1");
  // The expected value comes from the machine running the test, since an empty override falls back
  // to its real name.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string want = buf;
  for (char& c : want) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(GetHostname(""), want);
}

TEST(NodeHelpersTest, PreferredAddress) {
  // Hostname stands first on the node but second in the preferences, so InternalIP wins, and the
  // first of its two entries is returned.
  api::Node n = WithAddresses({{"Hostname", "h1"}, {"InternalIP", "10.0.0.2"}, {"InternalIP", "10.0.0.3"}});
  EXPECT_EQ(*GetPreferredNodeAddress(n, {"InternalIP", "Hostname"}), "10.0.0.2");

  // With no Hostname address the label stands in, ahead of the InternalIP type that comes next in
  // the preference list.
  api::Node labelled = WithAddresses({{"InternalIP", "10.0.0.2"}});
  labelled.ObjectMeta.Labels[api::kLabelHostname] = "h2";
  EXPECT_EQ(*GetPreferredNodeAddress(labelled, {"Hostname", "InternalIP"}), "h2");
  labelled.ObjectMeta.Labels[api::kLabelHostname] = "";
  EXPECT_EQ(*GetPreferredNodeAddress(labelled, {"Hostname", "InternalIP"}), "10.0.0.2") << "empty label skipped";
  EXPECT_EQ(GetPreferredNodeAddress(WithAddresses({}), {"ExternalIP"}).status().message(),
            "no preferred addresses found; known addresses: []");
}

TEST(NodeHelpersTest, HostIP) {
  // ExternalDNS is neither of the two types searched, so the lookup fails and the message lists
  // what the node does have.
  EXPECT_EQ(GetNodeHostIP(WithAddresses({{"ExternalDNS", "node-a"}})).status().message(),
            "host IP unknown; known addresses: [{ExternalDNS node-a}]");
  // Though ExternalIP is listed first, InternalIP is searched first and wins.
  auto ip = GetNodeHostIP(WithAddresses({{"ExternalIP", "1.2.3.4"}, {"InternalIP", "10.0.0.1"}}));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->to_string(), "10.0.0.1");
  EXPECT_EQ(GetNodeHostIP(WithAddresses({{"ExternalIP", "1.2.3.4"}}))->to_string(), "1.2.3.4");
  // 300 does not fit in an octet, so parsing fails although the type matches.
  auto bad = GetNodeHostIP(WithAddresses({{"InternalIP", "10.0.0.300"}}));
  EXPECT_FALSE(bad.ok()) << "an address that does not parse is an error";
  EXPECT_EQ(bad.status().message(), "node address \"10.0.0.300\" of type InternalIP is not an IP address");
}

// Applies what it is sent to a stored node, as the server would.
class FakeNodes final : public NodesClient {
 public:
  base::Result<api::Node> Patch(const std::string& name, std::string_view type, const std::string& data,
                                const std::vector<std::string>& sub) override {
    last_type = std::string(type);
    last_sub = sub;
    return Apply(name, data);
  }
  base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) override {
    last_sub = {"status"};
    return Apply(name, data);
  }
  // Encodes the stored node, merges the patch into that JSON and decodes the result, so the stored
  // node changes only when each step succeeds. The patch is recorded before the fail check, and so
  // is kept for refused writes too.
  base::Result<api::Node> Apply(const std::string& name, const std::string& data) {
    last_patch = data;
    if (fail) return base::Unavailable("server down");
    UNICORV_ASSIGN_OR_RETURN(std::string cur, machinery::reflect::ToJson(stored));
    UNICORV_ASSIGN_OR_RETURN(std::string next, machinery::util::strategicpatch::StrategicMergePatch(
                                                   cur, data, machinery::reflect::TypeOf<api::Node>()));
    api::Node n;
    UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(next, &n));
    stored = n;
    (void)name;
    return n;
  }
  api::Node stored;
  std::string last_patch, last_type;
  std::vector<std::string> last_sub;
  bool fail = false;
};

api::NodeCondition Cond(std::string type, std::string status) {
  api::NodeCondition c;
  c.Type = std::move(type);
  c.Status = std::move(status);
  return c;
}

TEST(NodeHelpersTest, SetNodeConditionChangesOnlyThatCondition) {
  FakeNodes nodes;
  nodes.stored.ObjectMeta.Name = "n";
  nodes.stored.Status.Conditions = {Cond("Ready", "True"), Cond("NetworkUnavailable", "True")};
  // Unix second 1500000000 is 2017-07-14T02:40:00Z; a fixed time lets the whole patch be compared
  // as one string.
  auto now = machinery::apis::meta::v1::Time::Unix(1500000000, 0, machinery::apis::meta::v1::Zone::kUTC);
  ASSERT_TRUE(SetNodeCondition(nodes, "n", Cond("NetworkUnavailable", "False"), now).ok());
  EXPECT_EQ(nodes.last_patch,
            "{\"status\":{\"conditions\":[{\"type\":\"NetworkUnavailable\",\"status\":\"False\","
            "\"lastHeartbeatTime\":\"2017-07-14T02:40:00Z\",\"lastTransitionTime\":null}]}}");
  ASSERT_EQ(nodes.stored.Status.Conditions.size(), 2u);
  // Ready was not in the patch, so it keeps its place and its value, unset heartbeat included.
  EXPECT_EQ(nodes.stored.Status.Conditions[0], Cond("Ready", "True"));
  EXPECT_EQ(nodes.stored.Status.Conditions[1].Status, "False");
  nodes.fail = true;
  // SetNodeCondition passes the client's message through as it is, where PatchNodeStatus puts its
  // own text in front.
  EXPECT_EQ(SetNodeCondition(nodes, "n", Cond("Ready", "False"), now).message(), "server down");
}

TEST(NodeHelpersTest, PatchNodeStatusNeverCarriesSpecChanges) {
  FakeNodes nodes;
  api::Node old_node;
  old_node.ObjectMeta.Name = "n";
  old_node.Spec.PodCIDR = "10.1.0.0/24";
  old_node.Status.Conditions = {Cond("Ready", "False")};
  nodes.stored = old_node;
  api::Node changed = old_node;
  // The spec edit must vanish, while the status and annotation edits below must reach the stored
  // node.
  changed.Spec.Unschedulable = true;
  changed.Status.Conditions[0].Status = "True";
  changed.ObjectMeta.Annotations["a"] = "b";
  auto stored = PatchNodeStatus(nodes, "n", old_node, &changed);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_FALSE(changed.Spec.Unschedulable) << "the caller's node ends up with the old spec";
  EXPECT_EQ(nodes.last_patch.find("spec"), std::string::npos) << nodes.last_patch;
  EXPECT_EQ(nodes.last_type, "application/strategic-merge-patch+json");
  EXPECT_EQ(nodes.last_sub, std::vector<std::string>{"status"});
  EXPECT_EQ(stored->Status.Conditions[0].Status, "True");
  EXPECT_EQ(stored->ObjectMeta.Annotations.at("a"), "b");

  nodes.fail = true;
  auto failed = PatchNodeStatus(nodes, "n", old_node, &changed);
  // The patch is quoted in the message, hence a double quote before its opening brace; rfind from
  // position 0 makes this a prefix test.
  EXPECT_EQ(failed.status().message().rfind("failed to patch status \"{", 0), 0u) << failed.status().message();
  EXPECT_NE(failed.status().message().find("for node \"n\": server down"), std::string::npos);
}

// A node agent's beat: what it recomputes lands whole, and what another
// writer keeps in the status (a condition of its own) stays.
TEST(NodeHelpersTest, PatchNodeStatusCarriesAWholeBeat) {
  FakeNodes nodes;
  api::Node read;
  read.ObjectMeta.Name = "n";
  // Ready is the agent's own condition; NetworkUnavailable stands for the other writer's, which
  // the beat copies unchanged and must find intact afterwards.
  read.Status.Conditions = {Cond("Ready", "False"), Cond("NetworkUnavailable", "False")};
  read.Status.Addresses = {{"Hostname", "n"}};
  read.Status.Images = {{.Names = {"old:1"}, .SizeBytes = 10}};
  nodes.stored = read;
  api::Node beat = read;
  beat.Status.Conditions[0].Status = "True";
  // The new address goes in front of the old one, so the stored list must match in order as well
  // as content.
  beat.Status.Addresses = {{"InternalIP", "10.0.0.4"}, {"Hostname", "n"}};
  beat.Status.Images = {{.Names = {"new:2", "new:latest"}, .SizeBytes = 20}};
  beat.Status.VolumesInUse = {"plugin/disk-1"};
  beat.Status.Capacity["pods"] = *machinery::api::resource::ParseQuantity("110");
  auto stored = PatchNodeStatus(nodes, "n", read, &beat);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_EQ(stored->Status.Addresses, beat.Status.Addresses);
  EXPECT_EQ(stored->Status.Images, beat.Status.Images);
  EXPECT_EQ(stored->Status.VolumesInUse, beat.Status.VolumesInUse);
  EXPECT_EQ(stored->Status.Capacity.at("pods").Value(), 110);
  ASSERT_EQ(stored->Status.Conditions.size(), 2u);
  EXPECT_EQ(stored->Status.Conditions[0], Cond("Ready", "True"));
  EXPECT_EQ(stored->Status.Conditions[1], Cond("NetworkUnavailable", "False"));
  // Nothing changed: nothing but an empty patch is sent.
  api::Node again = *stored;
  ASSERT_TRUE(PatchNodeStatus(nodes, "n", *stored, &again).ok());
  // Identical nodes encode to the same JSON, and PatchNodeStatus has no shortcut for that: the
  // request still goes out.
  EXPECT_EQ(nodes.last_patch, "{}");
}

}  // namespace
}  // namespace unicorv::pkg::util::node
