/*
 * Checks the helpers behind the internal load balancer against tables of inputs and expected
 * answers: names, error classes, sharing, ports, and the comparisons that decide whether a live
 * resource is rewritten. Nothing here calls the cloud; error answers are built with MakeApiError
 * and resources are parsed from JSON text. Expected names are spelled out in full because the
 * passes find existing resources by recomputing their names, so a changed format would lose track
 * of those already made. Most comparison rows change one field of a matching base, so a failure
 * points at that field.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/cloudprovider/providers/gce/internal_lb.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

TEST(GceInternalNames, Tables) {
  EXPECT_EQ(MakeInstanceGroupName("abc"), "cvz-ig--abc");
  // The shared name depends on the cluster id and not on the load balancer, so all sharers arrive
  // at the same check. The unshared one is just the load balancer's name.
  EXPECT_EQ(MakeHealthCheckName("a1", "abc", true), "cvz-abc-node");
  EXPECT_EQ(MakeHealthCheckName("a1", "abc", false), "a1");
  // TeardownInternalHealthCheckAndFirewall appends "-hc" to the check's name by itself, so these
  // two rows also fix what it must find.
  EXPECT_EQ(MakeInternalHealthCheckFirewallName("a1", "abc", true), "cvz-abc-node-hc");
  EXPECT_EQ(MakeInternalHealthCheckFirewallName("a1", "abc", false), "a1-hc");
  // Scheme and protocol go into a shared name in lower case, so TCP and UDP services get different
  // backend services. The unshared name is the load balancer's and stays the same when the
  // protocol changes.
  EXPECT_EQ(MakeBackendServiceName("a1", "abc", true, "INTERNAL", "TCP", "None"),
            "cvz-abc-internal-tcp-nmv1-6eef6648406c333a");
  EXPECT_EQ(MakeBackendServiceName("a1", "abc", true, "INTERNAL", "UDP", "ClientIP"),
            "cvz-abc-internal-udp-nmv1-1668fd70f588116e");
  EXPECT_EQ(MakeBackendServiceName("a1", "abc", false, "INTERNAL", "TCP", "None"), "a1");
  // A shared backend service names no owner. If it did, BackendSvcEqual would see another
  // description for each sharer, and they would rewrite it in turn.
  EXPECT_EQ(MakeBackendServiceDescription("default/web", true), "");
  EXPECT_EQ(MakeBackendServiceDescription("default/web", false), R"({"corvane.internal/service-name":"default/web"})");
  // The name is what follows the last slash: a text without a slash is returned whole, and one
  // that ends in a slash gives an empty name.
  for (auto [link, name] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"https://x/regions/r/backendServices/b1", "b1"}, {"plain", "plain"}, {"https://x/y/", ""}}) {
    EXPECT_EQ(GetNameFromLink(link), name) << link;
  }
}

// Deletions tolerate exactly these answers: a 404, and a 400 saying the
// resource is being used by another; nothing else passes for either.
TEST(GceInternalNames, ErrorClassesAndStringSets) {
  // "400 other" has the right code without the text, and the 409 row has the text without the
  // right code, so each half of IsInUse is tested alone. base::NotFound carries no API error, so
  // neither its kind nor its text counts.
  struct Case {
    const char* what;
    base::Status err;
    bool not_found, in_use;
  } cases[] = {
      {"404", MakeApiError({404, "The resource 'x' was not found", {"notFound"}}), true, false},
      {"400 in use", MakeApiError({400, "The resource 'x' is already being used by 'y'", {}}), false, true},
      {"400 other", MakeApiError({400, "Invalid value for field", {"invalid"}}), false, false},
      {"409 in use text", MakeApiError({409, "already being used by 'y'", {}}), false, false},
      {"no API error", base::NotFound("being used by"), false, false},
      {"no error", base::OkStatus(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsNotFound(c.err), c.not_found);
    EXPECT_EQ(IsInUse(c.err), c.in_use);
    EXPECT_EQ(IsNotFoundOrInUse(c.err), c.not_found || c.in_use);
  }
  using V = std::vector<std::string>;
  // The last two rows show why both size and set are compared: {"a","a"} and {"a","b"} have equal
  // length but different sets, while {"a"} and {"a","a"} have the same set but different lengths.
  EXPECT_TRUE(EqualStringSets(V{"b", "a"}, V{"a", "b"}));
  EXPECT_TRUE(EqualStringSets(V{"a", "a", "b"}, V{"a", "b", "b"}));
  EXPECT_FALSE(EqualStringSets(V{"a", "a"}, V{"a", "b"}));
  EXPECT_FALSE(EqualStringSets(V{"a"}, V{"a", "a"}));
}

TEST(GceInternalNames, SharingPortsAndProtocol) {
  api::Service s;
  s.Spec.Type = "LoadBalancer";
  // Only the exact text "true" shares; "True" does not. Either key is enough, so a current key of
  // "false" does not override an older key of "true".
  struct Case {
    std::map<std::string, std::string> ann;
    bool share;
  } cases[] = {
      {{}, false},
      {{{kBackendShareAnnotation, "true"}}, true},
      {{{kBackendShareAnnotation, "True"}}, false},
      {{{kBackendShareAnnotationOld, "true"}}, true},
      {{{kBackendShareAnnotation, "false"}, {kBackendShareAnnotationOld, "true"}}, true},
  };
  // The service has no node-local policy yet, so both functions must give the same answer here;
  // the policy is set further down.
  for (const auto& c : cases) {
    s.ObjectMeta.Annotations = c.ann;
    EXPECT_EQ(GetLoadBalancerAnnotationBackendShare(s), c.share);
    EXPECT_EQ(ShareBackendService(s), c.share);
  }
  // The older key still shares, but warns that it is going away; the
  // current key alone says nothing.
  const std::string warning = fmt::format("Annotation \"{}\" is deprecated and replaced with an alpha-specific key: \"{}\"",
                                          kBackendShareAnnotationOld, kBackendShareAnnotation);
  // The warning depends on which key decides. With both set to "true" the current key settles it
  // and nothing is logged; with the current key at "false" the older one decides and warns.
  for (const auto& [ann, warns] : std::vector<std::pair<std::map<std::string, std::string>, bool>>{
           {{{kBackendShareAnnotationOld, "true"}}, true},
           {{{kBackendShareAnnotation, "false"}, {kBackendShareAnnotationOld, "true"}}, true},
           {{{kBackendShareAnnotation, "true"}, {kBackendShareAnnotationOld, "true"}}, false},
       }) {
    s.ObjectMeta.Annotations = ann;
    // Made anew for each row, so that a warning from one row is not counted in the next.
    base::testing::LogCapture log;
    EXPECT_TRUE(GetLoadBalancerAnnotationBackendShare(s));
    auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), warns ? 1 : 0) << ann.size();
  }
  // Node-local traffic keeps its own backend service.
  s.ObjectMeta.Annotations = {{kBackendShareAnnotation, "true"}};
  // The annotation still says "true", so only the policy can turn the answer to false.
  s.Spec.ExternalTrafficPolicy = "Local";
  EXPECT_FALSE(ShareBackendService(s));

  // With no ports the protocol comes out as UDP. A load balancer has a single protocol, so TCP 80
  // with UDP 53 gives TCP, and both port numbers are kept in order.
  EXPECT_EQ(GetPortsAndProtocol({}), (std::pair<std::vector<std::string>, std::string>{{}, "UDP"}));
  EXPECT_EQ(GetPortsAndProtocol({{"a", "TCP", 80, {}, 0}, {"b", "UDP", 53, {}, 0}}),
            (std::pair<std::vector<std::string>, std::string>{{"80", "53"}, "TCP"}));
}

TEST(GceInternalNames, RuleFirewallAndBackendServiceComparisons) {
  // The "name" is in this base only and the equal row lacks it, which shows that it is not
  // compared.
  const std::string rule = R"({"IPAddress":"10.0.0.5","IPProtocol":"TCP","loadBalancingScheme":"INTERNAL",
                               "backendService":"bs","ports":["80","443"],"name":"x"})";
  struct RuleCase {
    std::string other;
    bool equal;
  } rules[] = {
      {R"({"IPProtocol":"TCP","loadBalancingScheme":"INTERNAL","backendService":"bs","ports":["443","80"]})", true},
      {R"({"IPAddress":"10.0.0.6","IPProtocol":"TCP","loadBalancingScheme":"INTERNAL","backendService":"bs","ports":["80","443"]})", false},
      {R"({"IPAddress":"10.0.0.5","IPProtocol":"UDP","loadBalancingScheme":"INTERNAL","backendService":"bs","ports":["80","443"]})", false},
      {R"({"IPAddress":"10.0.0.5","IPProtocol":"TCP","loadBalancingScheme":"INTERNAL","backendService":"bs2","ports":["80","443"]})", false},
      {R"({"IPAddress":"10.0.0.5","IPProtocol":"TCP","loadBalancingScheme":"INTERNAL","backendService":"bs","ports":["80","80"]})", false},
      {R"({"IPAddress":"10.0.0.5","IPProtocol":"TCP","loadBalancingScheme":"INTERNAL","backendService":"bs","ports":["80"]})", false},
  };
  // The first row differs in port order and has no address, yet is equal. Ports "80","80" have the
  // base's length of two, so only the comparison as sets tells them apart.
  for (const auto& c : rules) EXPECT_EQ(FwdRuleEqual(Parse(rule), Parse(c.other)), c.equal) << c.other;

  const std::string fw = R"({"description":"d","allowed":[{"IPProtocol":"tcp","ports":["80","443"]}],
                             "sourceRanges":["10.0.0.0/8","0.0.0.0/0"],"targetTags":["n"]})";
  struct FwCase {
    std::string other;
    bool equal;
  } fws[] = {
      {R"({"description":"d","allowed":[{"IPProtocol":"tcp","ports":["443","80"]}],"sourceRanges":["0.0.0.0/0","10.0.0.0/8"],"targetTags":["n"],"name":"z"})", true},
      {R"({"description":"d","allowed":[{"IPProtocol":"tcp","ports":["80","443"]},{"IPProtocol":"udp","ports":["53"]}],"sourceRanges":["10.0.0.0/8","0.0.0.0/0"],"targetTags":["n"]})", false},
      {R"({"description":"e","allowed":[{"IPProtocol":"tcp","ports":["80","443"]}],"sourceRanges":["10.0.0.0/8","0.0.0.0/0"],"targetTags":["n"]})", false},
      {R"({"description":"d","allowed":[{"IPProtocol":"tcp","ports":["80","443"]}],"sourceRanges":["10.0.0.0/8"],"targetTags":["n"]})", false},
      {R"({"description":"d","allowed":[{"IPProtocol":"tcp","ports":["80","443"]}],"sourceRanges":["10.0.0.0/8","0.0.0.0/0"],"targetTags":["m"]})", false},
  };
  // The first row swaps ports and ranges and adds a name, and still matches. The second keeps the
  // wanted entry but adds one for UDP 53, which must count as a difference so that the extra
  // opening is written over.
  for (const auto& c : fws) EXPECT_EQ(FirewallRuleEqual(Parse(fw), Parse(c.other)), c.equal) << c.other;

  const std::string bs = R"({"protocol":"TCP","description":"","sessionAffinity":"NONE","loadBalancingScheme":"INTERNAL",
                             "healthChecks":["hc"],"backends":[{"group":"g1"},{"group":"g2"}]})";
  struct BsCase {
    std::string other;
    bool equal;
  } bss[] = {
      // Other backend settings on the same groups are equal.
      {R"({"protocol":"TCP","description":"","sessionAffinity":"NONE","loadBalancingScheme":"INTERNAL","healthChecks":["hc"],
           "backends":[{"group":"g2","balancingMode":"CONNECTION"},{"group":"g1","capacityScaler":1}],"fingerprint":"f"})", true},
      {R"({"protocol":"TCP","description":"","sessionAffinity":"CLIENT_IP","loadBalancingScheme":"INTERNAL","healthChecks":["hc"],
           "backends":[{"group":"g1"},{"group":"g2"}]})", false},
      {R"({"protocol":"TCP","description":"","sessionAffinity":"NONE","loadBalancingScheme":"INTERNAL","healthChecks":["hc2"],
           "backends":[{"group":"g1"},{"group":"g2"}]})", false},
      {R"({"protocol":"TCP","description":"","sessionAffinity":"NONE","loadBalancingScheme":"INTERNAL","healthChecks":["hc"],
           "backends":[{"group":"g1"}]})", false},
  };
  // The base lists its groups with no other settings, as the provider builds them, while the
  // compared texts stand for what the server holds.
  for (const auto& c : bss) EXPECT_EQ(BackendSvcEqual(Parse(bs), Parse(c.other)), c.equal) << c.other;
  // With no nodes there are no groups, and two empty lists must match or the backend service would
  // be rewritten on each pass.
  EXPECT_TRUE(BackendsListEqual(Parse("[]"), Parse("[]")));
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::gce
