/*
 * Checks the v1 defaults and the conversions to and from the extensions network policies, largely
 * by comparing JSON text. Some tests go through one shared scheme and so exercise the registration
 * too; others call the conversion functions directly with a null third argument.
 */
#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "pkg/apis/extensions/testing/testing.h"
#include "pkg/apis/networking/v1/conversion.h"
#include "pkg/apis/networking/v1/register.h"

namespace unicorv::pkg::apis::networking::v1 {
namespace {

namespace runtime = machinery::runtime;
using extensions::testing::Canonical;
using extensions::testing::Convert;
using extensions::testing::Defaulted;

// Built on the first call and shared by the tests that need a scheme. A failed registration aborts
// the process, so no test runs against a half-filled scheme.
runtime::Scheme& TestScheme() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme;
    if (!AddToScheme(scheme).ok()) std::abort();
    return scheme;
  }();
  return *s;
}

template <typename T>
std::string Json(const T& v) {
  // A failed encoding becomes a fixed text that is not JSON, so a comparison with expected JSON
  // fails readably and the error result is not dereferenced.
  auto j = machinery::reflect::ToJson(v);
  return j.ok() ? *j : "encode failed";
}

TEST(NetworkPolicyDefaultsTest, PortsWithoutProtocolGetTCP) {
  // Generic with an empty body, so the same object serves the policy calls and the list call
  // below.
  auto none = [](auto*) {};
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty", R"({})", R"({})"},
      {"no ports", R"({"spec":{"ingress":[{"from":[{"podSelector":{}}]}]}})",
       R"({"spec":{"ingress":[{"from":[{"podSelector":{}}]}]}})"},
      {"mixed ports", R"({"spec":{"ingress":[{"ports":[{"port":80},{"protocol":"UDP","port":53},{}]}]}})",
       R"({"spec":{"ingress":[{"ports":[{"protocol":"TCP","port":80},{"protocol":"UDP","port":53},
           {"protocol":"TCP"}]}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Defaulted<NetworkPolicy>(TestScheme(), c.in, none), Canonical<NetworkPolicy>(c.want)) << c.name;
  }
  // The list default has to reach the items: the first gets TCP on its empty port, and the second,
  // which has no spec, gains nothing.
  EXPECT_EQ(Defaulted<NetworkPolicyList>(TestScheme(), R"({"items":[{"spec":{"ingress":[{"ports":[{}]}]}},{}]})",
                                         none),
            Canonical<NetworkPolicyList>(R"({"items":[{"spec":{"ingress":[{"ports":[{"protocol":"TCP"}]}]}},{}]})"));
}

TEST(NetworkPolicyConversionTest, RoundTripsKeepTheWireForm) {
  const char* cases[] = {
      R"({"metadata":{"name":"np","namespace":"ns","labels":{"a":"b"}},"spec":{"podSelector":{}}})",
      R"({"metadata":{"name":"np"},"spec":{"podSelector":{"matchLabels":{"app":"db"}},"ingress":[
          {"ports":[{"protocol":"UDP","port":53},{"port":"http"},{}],
           "from":[{"namespaceSelector":{"matchLabels":{"team":"a"}}},{"podSelector":{}},{}]},
          {}]}})",
  };
  for (const char* c : cases) {
    NetworkPolicy in;
    ASSERT_TRUE(machinery::reflect::FromJson(c, &in).ok()) << c;
    // Gives the header check below something to catch: a conversion that copied the type header
    // would carry this Kind into ext.
    in.TypeMeta = {"networking.cvz.internal/v1", "NetworkPolicy"};
    auto ext = Convert<extensions::NetworkPolicy>(TestScheme(), in);
    ASSERT_TRUE(ext.ok()) << ext.status().message();
    EXPECT_TRUE(ext->TypeMeta.Kind.empty());  // the output's type header is its own
    auto back = Convert<NetworkPolicy>(TestScheme(), *ext);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Json(*back), Canonical<NetworkPolicy>(c));
    // Here the records are compared and not their JSON, so a difference that the encoding drops
    // can still show.
    auto ext_again = Convert<extensions::NetworkPolicy>(TestScheme(), *back);
    ASSERT_TRUE(ext_again.ok());
    EXPECT_EQ(*ext_again, *ext);
  }
}

TEST(NetworkPolicyConversionTest, EmptyListsConvertToTheSameJson) {
  extensions::NetworkPolicy ext;
  ext.Spec.Ingress.resize(1);  // a rule with neither ports nor peers
  NetworkPolicy out;
  ASSERT_TRUE(Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(ext, &out, nullptr).ok());
  EXPECT_EQ(Json(out), R"({"metadata":{"creationTimestamp":null},"spec":{"podSelector":{},"ingress":[{}]}})");
  EXPECT_EQ(Json(out), Json(ext));

  // The variable out still holds one rule from the conversion above. An empty source list must
  // therefore clear the target's list, not merely leave it alone.
  extensions::NetworkPolicy none;
  ASSERT_TRUE(Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(none, &out, nullptr).ok());
  EXPECT_FALSE(out.Spec.Ingress.has_value());
  EXPECT_EQ(Json(out), Json(none));
}

// A write to one side after a conversion must leave the other side as it was, in both directions.
// The writes go deep, into a port, a protocol and a selector's label map, because sharing would
// show there first.
TEST(NetworkPolicyConversionTest, OutputsShareNothingWithInputs) {
  NetworkPolicy in;
  NetworkPolicyPort port{std::string("TCP"), IntOrString::FromInt(80)};
  NetworkPolicyPeer peer;
  peer.PodSelector.emplace().MatchLabels["a"] = "b";
  in.Spec.Ingress = std::vector<NetworkPolicyIngressRule>{{std::vector{port}, std::vector{peer}}};
  // A full copy taken ahead of the conversion, as the reference for whether later writes to out
  // reach in.
  const NetworkPolicy before = in;
  extensions::NetworkPolicy out;
  ASSERT_TRUE(Convert_v1_NetworkPolicy_To_extensions_NetworkPolicy(in, &out, nullptr).ok());
  out.Spec.Ingress[0].Ports[0].Port = IntOrString::FromString("https");
  *out.Spec.Ingress[0].Ports[0].Protocol = "UDP";
  out.Spec.Ingress[0].From[0].PodSelector->MatchLabels["a"] = "changed";
  EXPECT_EQ(in, before);

  NetworkPolicy back;
  ASSERT_TRUE(Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(out, &back, nullptr).ok());
  // The same check the other way round: back was made from out, so out is now the side that must
  // not move.
  const extensions::NetworkPolicy out_before = out;
  (*back.Spec.Ingress)[0].Ports->at(0).Port = IntOrString::FromInt(1);
  EXPECT_EQ(out, out_before);
}

TEST(NetworkPolicyConversionTest, ListsKeepMetadataAndOrder) {
  extensions::NetworkPolicyList in;
  in.ListMeta.SelfLink = "/self";
  in.ListMeta.ResourceVersion = "7";
  for (const char* n : {"a", "b", "c"}) in.Items.emplace_back().ObjectMeta.Name = n;
  auto out = Convert<NetworkPolicyList>(TestScheme(), in);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->ListMeta, in.ListMeta);
  ASSERT_EQ(out->Items.size(), 3u);
  // Looking at the last of three items shows that the tail was neither lost nor moved.
  EXPECT_EQ(out->Items[2].ObjectMeta.Name, "c");
}

}  // namespace
}  // namespace unicorv::pkg::apis::networking::v1
