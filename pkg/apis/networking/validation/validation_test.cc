/*
 * Tests the creation rules against exact error texts and the update rules against pairs of
 * policies that differ in one respect. Small builders supply the metadata and assemble the rules,
 * so the errors compared come from the spec.
 */
#include "pkg/apis/networking/validation/validation.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::apis::networking::validation {
namespace {

using Want = std::vector<std::string>;

// Keeps the order of the errors, so a comparison with the wanted texts checks their sequence as
// well as their wording.
std::vector<std::string> Texts(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

// The name and namespace keep the metadata from adding errors, which the cases that want an empty
// result rely on. The ingress list is present even when the argument is empty; a test that wants
// it absent must reset it.
NetworkPolicy Make(std::vector<NetworkPolicyIngressRule> ingress) {
  NetworkPolicy np;
  np.ObjectMeta.Name = "np";
  np.ObjectMeta.Namespace = "ns";
  np.Spec.Ingress = std::move(ingress);
  return np;
}

// This helper and the next fill one half of a rule and leave the other half absent, so a case can
// exercise ports or peers alone.
NetworkPolicyIngressRule Ports(std::vector<NetworkPolicyPort> ports) { return {std::move(ports), std::nullopt}; }
NetworkPolicyIngressRule From(std::vector<NetworkPolicyPeer> from) { return {std::nullopt, std::move(from)}; }

TEST(NetworkPolicyValidationTest, PortsAndPeers) {
  metav1::LabelSelector bad;
  // A label key may not start with a dash, so this selector brings an error of its own. In the
  // case with both selectors it must come ahead of the error for having two.
  bad.MatchLabels = {{"-bad", "x"}};
  metav1::LabelSelector ok;
  // The cases that expect errors have a single rule, hence index 0.
  const std::string p = "spec.ingress[0].";
  struct Case {
    std::string name;
    NetworkPolicy np;
    Want want;
  } cases[] = {
      {"valid", Make({Ports({{"TCP", IntOrString::FromInt(80)}, {"UDP", IntOrString::FromString("dns")}})}), {}},
      {"lower-case protocol",
       Make({Ports({{"tcp", std::nullopt}})}),
       {p + "ports[0].protocol: Unsupported value: \"tcp\": supported values: TCP, UDP"}},
      {"port zero",
       Make({Ports({{std::nullopt, IntOrString::FromInt(0)}})}),
       {p + "ports[0].port: Invalid value: 0: must be between 1 and 65535, inclusive"}},
      {"empty peer", Make({From({{}})}), {p + "from[0]: Required value: must specify a from type"}},
      {"both selectors",
       Make({From({{bad, ok}})}),
       {p + "from[0].podSelector.matchLabels: Invalid value: \"-bad\": name part must consist of alphanumeric "
            "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  "
            "or 'my.name',  or '123-abc', regex used for validation is "
            "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')",
        p + "from[0]: Forbidden: may not specify more than 1 from type"}},
      {"empty lists", Make({{std::vector<NetworkPolicyPort>{}, std::vector<NetworkPolicyPeer>{}}}), {}},
  };
  for (auto& c : cases) EXPECT_EQ(Texts(ValidateNetworkPolicy(c.np)), c.want) << c.name;

  // A string port goes through the name rules. The count and the field path are checked, and the
  // wording of the message is not pinned.
  auto dash = ValidateNetworkPolicy(Make({Ports({{std::nullopt, IntOrString::FromString("http-")}})}));
  ASSERT_EQ(dash.size(), 1u);
  EXPECT_EQ(dash[0].field, p + "ports[0].port");
}

TEST(NetworkPolicyValidationTest, SpecIsFrozen) {
  // Two different rules are needed here: the swap below would change nothing if they were equal.
  NetworkPolicy old = Make({Ports({{"TCP", std::nullopt}}), From({{metav1::LabelSelector{}, std::nullopt}})});
  // Set before the copies are made, so the variants below carry the same resource version.
  old.ObjectMeta.ResourceVersion = "1";
  NetworkPolicy relabelled = old;
  relabelled.ObjectMeta.Labels = {{"a", "b"}};
  EXPECT_TRUE(ValidateNetworkPolicyUpdate(relabelled, old).empty());

  const Want frozen{"spec: Forbidden: updates to networkpolicy spec are forbidden."};
  NetworkPolicy reordered = old;
  // Rules are compared by position, so the same rules in another order count as a changed spec.
  std::swap((*reordered.Spec.Ingress)[0], (*reordered.Spec.Ingress)[1]);
  EXPECT_EQ(Texts(ValidateNetworkPolicyUpdate(reordered, old)), frozen);

  // An empty list is the absent one: the stored form keeps no difference,
  // so a manifest sent again unchanged is no update of the spec.
  NetworkPolicy empty_lists = Make({{std::vector<NetworkPolicyPort>{}, std::vector<NetworkPolicyPeer>{}}});
  NetworkPolicy absent_lists = Make({{std::nullopt, std::nullopt}});
  empty_lists.ObjectMeta.ResourceVersion = absent_lists.ObjectMeta.ResourceVersion = "1";
  // Tried in both directions, because the empty lists can be on the new side or on the stored one.
  EXPECT_TRUE(ValidateNetworkPolicyUpdate(empty_lists, absent_lists).empty());
  EXPECT_TRUE(ValidateNetworkPolicyUpdate(absent_lists, empty_lists).empty());
  // Make leaves an empty list in place, so the reset is what makes this one absent; the other
  // policy keeps a present, empty list.
  NetworkPolicy no_ingress = Make({});
  no_ingress.Spec.Ingress.reset();
  NetworkPolicy empty_ingress = Make({});
  empty_ingress.Spec.Ingress.emplace();
  no_ingress.ObjectMeta.ResourceVersion = empty_ingress.ObjectMeta.ResourceVersion = "1";
  EXPECT_TRUE(ValidateNetworkPolicyUpdate(empty_ingress, no_ingress).empty());
  // A rule added is still a change.
  EXPECT_EQ(Texts(ValidateNetworkPolicyUpdate(absent_lists, no_ingress)), frozen);
}

}  // namespace
}  // namespace unicorv::pkg::apis::networking::validation
