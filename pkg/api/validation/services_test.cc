/*
 * Tests service validation, with a last test for endpoints, by comparing complete lists of
 * rendered errors in order. The main table starts each case from the same valid service and
 * applies one edit, so the expected errors can be put down to that edit. Later tests cover the
 * health-check annotation, updates, status updates, the traffic field combination and node name
 * changes in endpoints. Since the update validators take both records by mutable reference, the
 * tests hand them copies that they reset between checks.
 */
#include "pkg/api/validation/services.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/endpoints.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::util::intstr::IntOrString;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

// The smallest service that passes: one unnamed TCP port, no cluster IP and no node port. The
// cases depend on this being free of errors, because anything wrong here would show up in all of
// them.
Service MakeService() {
  Service s;
  s.ObjectMeta.Name = "web";
  s.ObjectMeta.Namespace = "default";
  s.ObjectMeta.ResourceVersion = "1";
  s.Spec.Type = "ClusterIP";
  s.Spec.SessionAffinity = "None";
  s.Spec.Ports = {{"", "TCP", 80, IntOrString::FromInt(8080), 0}};
  return s;
}

TEST(Service, Table) {
  struct Case {
    const char* what;
    // Changes a fresh valid service in place; an empty function leaves it as it is.
    std::function<void(Service&)> edit;
    std::vector<std::string> want;
  };
  const char* kHC = "service.beta.corvane.internal/healthcheck-nodeport";
  std::vector<Case> cases = {
      {"valid", [](Service&) {}, {}},
      {"headless without ports", [](Service& s) {
         // Headless is what waives the need for ports. Without this line the cleared port list
         // would be reported as missing.
         s.Spec.ClusterIP = "None";
         s.Spec.Ports.clear();
       }, {}},
      {"external name with cluster IP None",
       [](Service& s) {
         s.Spec.Type = "ExternalName";
         // "None" makes the service headless, but for an external name it still counts as a
         // cluster IP that is set.
         s.Spec.ClusterIP = "None";
         s.Spec.ExternalName = "db.example.com";
         s.Spec.Ports.clear();
       },
       {"spec.clusterIP: Invalid value: \"None\": must be empty for ExternalName services"}},
      {"load balancer: corvlet port, mixed and unknown protocols",
       [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         // The mix error comes from TCP and UDP alone. SCTP is reported twice, once by the
         // per-port check and once by the load-balancer check, and takes no part in the mix.
         s.Spec.Ports = {{"a", "TCP", 10250, IntOrString::FromInt(1), 0},
                         {"b", "UDP", 53, IntOrString::FromString("dns"), 0},
                         {"c", "SCTP", 54, IntOrString::FromInt(54), 0}};
       },
       {"spec.ports[0]: Invalid value: 10250: may not expose port 10250 externally since it is used by corvlet",
        "spec.ports[2].protocol: Unsupported value: \"SCTP\": supported values: TCP, UDP",
        "spec.ports[2].protocol: Invalid value: \"SCTP\": cannot create an external load balancer with non-TCP/UDP "
        "ports",
        // The whole port list, in the typed literal form of record values.
        "spec.ports: Invalid value: []api.ServicePort{"
        "api.ServicePort{Name:\"a\", Protocol:\"TCP\", Port:10250, "
        "TargetPort:intstr.IntOrString{Type:0, IntVal:1, StrVal:\"\"}, NodePort:0}, "
        "api.ServicePort{Name:\"b\", Protocol:\"UDP\", Port:53, "
        "TargetPort:intstr.IntOrString{Type:1, IntVal:0, StrVal:\"dns\"}, NodePort:0}, "
        "api.ServicePort{Name:\"c\", Protocol:\"SCTP\", Port:54, "
        "TargetPort:intstr.IntOrString{Type:0, IntVal:54, StrVal:\"\"}, NodePort:0}}: "
        "cannot create an external load balancer with mix protocols"}},
      {"port names required with several ports, unique; node ports",
       [](Service& s) {
         s.Spec.Type = "NodePort";
         // The first port lacks a name, which is an error because there are three ports. Its empty
         // name is not remembered, so only the second "x" is a duplicate. All three share node
         // port 30000, but the UDP one is a different pair, which leaves ports[2] as the single
         // clash with ports[0].
         s.Spec.Ports = {{"", "TCP", 80, IntOrString::FromInt(80), 30000},
                         {"x", "UDP", 81, IntOrString::FromInt(81), 30000},
                         {"x", "TCP", 82, IntOrString::FromInt(82), 30000}};
       },
       {"spec.ports[0].name: Required value", "spec.ports[2].name: Duplicate value: \"x\"",
        "spec.ports[2].nodePort: Duplicate value: 30000"}},
      {"cluster IP form, external IPs, node port on a cluster IP service",
       [](Service& s) {
         s.Spec.ClusterIP = "10.0.0.300";
         s.Spec.ExternalIPs = {"nope", "127.0.0.1"};
         // 30001 would do on a NodePort service; it is refused because the base service is of type
         // ClusterIP.
         s.Spec.Ports[0].NodePort = 30001;
       },
       {"spec.clusterIP: Invalid value: \"10.0.0.300\": must be empty, 'None', or a valid IP address",
        "spec.externalIPs[0]: Invalid value: \"nope\": must be a valid IP address, (e.g. 10.9.8.7)",
        "spec.externalIPs[1]: Invalid value: \"127.0.0.1\": may not be in the loopback range (127.0.0.0/8)",
        "spec.ports[0].nodePort: Invalid value: 30001: may not be used when `type` is 'ClusterIP'"}},
      {"source ranges outside a load balancer, and malformed",
       [](Service& s) { s.Spec.LoadBalancerSourceRanges = {"10.0.0.0/8", "bad"}; },
       {"spec.LoadBalancerSourceRanges: Invalid value: \"\": may only be used when `type` is 'LoadBalancer'",
        "spec.LoadBalancerSourceRanges: Invalid value: \"[10.0.0.0/8 bad]\": must be a list of IP ranges. For "
        "example, 10.240.0.0/24,10.250.0.0/24 "}},
      {"source range annotation with blanks is fine, a trailing comma is not",
       [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         // The blank after the first comma is harmless. The trailing comma leaves an empty last
         // item, and that makes the list malformed. The error shows the annotation text as
         // written.
         s.ObjectMeta.Annotations["service.beta.corvane.internal/load-balancer-source-ranges"] = "10.0.0.0/8, 1.0.0.0/8,";
       },
       {"metadata.annotations[service.beta.corvane.internal/load-balancer-source-ranges]: Invalid value: "
        "\"10.0.0.0/8, 1.0.0.0/8,\": must be a list of IP ranges. For example, 10.240.0.0/24,10.250.0.0/24 "}},
      {"headless node port and load balancer services", [](Service& s) {
         s.Spec.Type = "NodePort";
         // The base port is kept, so being headless is the only thing wrong.
         s.Spec.ClusterIP = "None";
       },
       {"spec.clusterIP: Invalid value: \"None\": may not be set to 'None' for NodePort services"}},
      {"headless load balancer", [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         // Same rule as for NodePort, but reached through another branch with its own message.
         s.Spec.ClusterIP = "None";
       },
       {"spec.clusterIP: Invalid value: \"None\": may not be set to 'None' for LoadBalancer services"}},
      {"traffic annotation and field values, negative health-check port",
       [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         // The words are swapped on purpose in this case: "Local" belongs to the field and
         // "OnlyLocal" to the annotation, so each is refused where it stands.
         s.ObjectMeta.Annotations["service.beta.corvane.internal/external-traffic"] = "Local";
         s.Spec.ExternalTrafficPolicy = "OnlyLocal";
         // A negative port is out of range yet still counts as set. The fourth expected error
         // comes from having the fields and the beta annotation side by side, whatever their
         // values.
         s.Spec.HealthCheckNodePort = -1;
       },
       {"metadata.annotations[service.beta.corvane.internal/external-traffic]: Invalid value: \"Local\": "
        "ExternalTraffic must be OnlyLocal or Global",
        "spec.externalTrafficPolicy: Invalid value: \"OnlyLocal\": ExternalTrafficPolicy must be empty, Cluster or "
        "Local",
        "spec.healthCheckNodePort: Invalid value: -1: HealthCheckNodePort must be not less than 0",
        "metadata.annotations[service.beta.corvane.internal/external-traffic]: Invalid value: "
        "\"service.beta.corvane.internal/external-traffic\": please replace the beta annotation with "
        "'ExternalTrafficPolicy' field"}},
      {"an empty source-range annotation on a load balancer allows all",
       [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         // Present but empty. On a LoadBalancer this reads as no restriction and gives no error.
         s.ObjectMeta.Annotations["service.beta.corvane.internal/load-balancer-source-ranges"] = "";
       },
       {}},
      {"good ranges in the field: a bad annotation is not read",
       [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         // The blanks around the range are accepted. As the field is not empty, the annotation
         // below is neither parsed nor reported.
         s.Spec.LoadBalancerSourceRanges = {" 10.0.0.0/8 "};
         s.ObjectMeta.Annotations["service.beta.corvane.internal/load-balancer-source-ranges"] = "bad";
       },
       {}},
      {"beta annotation beside the field",
       [](Service& s) {
         s.Spec.Type = "LoadBalancer";
         s.Spec.ExternalTrafficPolicy = "Local";
         // Both values are correct in themselves, and they even agree; using the two forms
         // together is the error.
         s.ObjectMeta.Annotations["service.beta.corvane.internal/external-traffic"] = "OnlyLocal";
       },
       {"metadata.annotations[service.beta.corvane.internal/external-traffic]: Invalid value: "
        "\"service.beta.corvane.internal/external-traffic\": please replace the beta annotation with "
        "'ExternalTrafficPolicy' field"}},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that no edit leaks into the next one.
    Service s = MakeService();
    c.edit(s);
    EXPECT_THAT(Texts(ValidateService(s)), ElementsAreArray(c.want)) << c.what;
  }

  // The health-check annotation must name a port.
  struct HC {
    const char* value;
    // Null means the value is accepted.
    const char* detail;
  };
  // The list walks both edges of the range: 0 and -3 are integers below it, 65535 is the last port
  // and 65536 the first number past it. A leading plus is allowed, whereas a trailing blank or an
  // empty text is no number.
  for (const HC& h : std::vector<HC>{{"0", "HealthCheckNodePort must be greater than 0"},
                                     {"-3", "HealthCheckNodePort must be greater than 0"},
                                     {"+5", nullptr},
                                     {"65535", nullptr},
                                     {"65536", "HealthCheckNodePort must be a valid port number"},
                                     {"70000", "HealthCheckNodePort must be a valid port number"},
                                     {"5 ", "HealthCheckNodePort must be a valid port number"},
                                     {"", "HealthCheckNodePort must be a valid port number"}}) {
    // The service stays a ClusterIP one, which shows that the annotation's value is checked
    // whatever the type.
    Service s = MakeService();
    s.ObjectMeta.Annotations[kHC] = h.value;
    std::vector<std::string> want;
    if (h.detail) {
      // The error quotes the annotation as written, not the parsed number.
      want.push_back("metadata.annotations[" + std::string(kHC) + "]: Invalid value: \"" + h.value + "\": " + h.detail);
    }
    EXPECT_THAT(Texts(ValidateService(s)), ElementsAreArray(want)) << h.value;
  }
}

TEST(Service, UpdateStatusAndTrafficCombination) {
  Service old = MakeService();
  old.Spec.ClusterIP = "10.0.0.5";
  Service now = old;
  // Clearing an address that was set counts as a change. An empty cluster IP is valid by itself,
  // so the immutability error stands alone.
  now.Spec.ClusterIP = "";
  EXPECT_THAT(Texts(ValidateServiceUpdate(now, old)),
              ElementsAre("spec.clusterIP: Invalid value: \"\": field is immutable"));
  now = old;
  now.Spec.Type = "ExternalName";
  now.Spec.ExternalName = "db.example.com";
  // Here the same clearing is allowed and in fact needed, because an ExternalName service may not
  // keep a cluster IP.
  now.Spec.ClusterIP = "";
  EXPECT_THAT(ValidateServiceUpdate(now, old), IsEmpty());
  Service unset = MakeService();
  now = unset;
  // The stored service has no address yet, so the first one may be filled in by an update.
  now.Spec.ClusterIP = "10.0.0.6";
  EXPECT_THAT(ValidateServiceUpdate(now, unset), IsEmpty());

  now = old;
  now.Status.LoadBalancer.Ingress = {{"abc", ""}, {"", "10.1.2.3"}};
  EXPECT_THAT(Texts(ValidateServiceStatusUpdate(now, old)),
              ElementsAre("status.loadBalancer.ingress[0].ip: Invalid value: \"abc\": must be a valid IP address",
                          "status.loadBalancer.ingress[1].hostname: Invalid value: \"10.1.2.3\": must be a DNS name, "
                          "not an IP address"));

  Service s = MakeService();
  // Both fields hold acceptable values; what is wrong is that the service is of type ClusterIP.
  s.Spec.ExternalTrafficPolicy = "Local";
  s.Spec.HealthCheckNodePort = 30100;
  EXPECT_THAT(Texts(ValidateServiceExternalTrafficFieldsCombination(s)),
              ElementsAre("spec.externalTrafficPolicy: Invalid value: \"Local\": ExternalTrafficPolicy can only be set "
                          "on NodePort and LoadBalancer service",
                          "spec.healthCheckNodePort: Invalid value: 30100: HealthCheckNodePort can only be set on "
                          "LoadBalancer service with ExternalTrafficPolicy=Local"));
  // Changing the type alone settles both errors, since a LoadBalancer with the Local policy needs
  // a health check.
  s.Spec.Type = "LoadBalancer";
  EXPECT_THAT(ValidateServiceExternalTrafficFieldsCombination(s), IsEmpty());
}

TEST(Endpoints, SubsetsAndNodeNameTransitions) {
  Endpoints ep;
  ep.ObjectMeta.Name = "web";
  ep.ObjectMeta.Namespace = "default";
  ep.ObjectMeta.ResourceVersion = "1";
  // Has neither addresses nor ports, and each lack is reported on its own.
  EndpointSubset empty;
  EndpointSubset s;
  // The second and third entries share an IP but differ in hostname. The bad hostname is the only
  // error for the second, while the third, with no hostname, gets the loopback error. The range
  // check thus shows only for an address with no other fault.
  s.Addresses = {{"10.0.0.300", "", std::nullopt, std::nullopt}, {"127.0.0.1", "Bad", std::nullopt, std::nullopt},
                 {"127.0.0.1", "", std::nullopt, std::nullopt}};
  // Two ports make names compulsory. Port 0 is just below the range and 65535 is the last valid
  // one, so only the first is reported. Protocols are case-sensitive, which makes "tcp"
  // unsupported, and an empty one is missing.
  s.Ports = {{"", 0, "tcp"}, {"Web", 65535, ""}};
  ep.Subsets = {empty, s};
  EXPECT_THAT(
      Texts(ValidateEndpoints(ep)),
      ElementsAre("subsets[0]: Required value: must specify `addresses` or `notReadyAddresses`",
                  "subsets[0].ports: Required value",
                  "subsets[1].addresses[0].ip: Invalid value: \"10.0.0.300\": must be a valid IP address, (e.g. "
                  "10.9.8.7)",
                  "subsets[1].addresses[1].hostname: Invalid value: \"Bad\": a DNS-1123 label must consist of lower "
                  "case alphanumeric characters or '-', and must start and end with an alphanumeric character (e.g. "
                  "'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
                  "subsets[1].addresses[2].ip: Invalid value: \"127.0.0.1\": may not be in the loopback range "
                  "(127.0.0.0/8)",
                  "subsets[1].ports[0].name: Required value",
                  "subsets[1].ports[0].port: Invalid value: 0: must be between 1 and 65535, inclusive",
                  "subsets[1].ports[0].protocol: Unsupported value: \"tcp\": supported values: TCP, UDP",
                  "subsets[1].ports[1].name: Invalid value: \"Web\": a DNS-1123 label must consist of lower case "
                  "alphanumeric characters or '-', and must start and end with an alphanumeric character (e.g. "
                  "'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
                  "subsets[1].ports[1].protocol: Required value"));

  // The later listing of an IP decides; not-ready addresses come after ready ones.
  Endpoints old = ep;
  EndpointSubset o;
  // The same IP is listed under node-a here and under node-c as not ready, so the stored node name
  // counts as node-c.
  o.Addresses = {{"10.1.2.3", "", std::string("node-a"), std::nullopt}};
  o.NotReadyAddresses = {{"10.1.2.3", "", std::string("node-c"), std::nullopt}};
  o.Ports = {{"", 80, "TCP"}};
  old.Subsets = {o};
  struct Case {
    std::optional<std::string> node;
    // True when the new node name clashes with the one stored for the IP.
    bool refused;
  };
  // node-a is refused although it was listed for this IP, because node-c came later and replaced
  // it. Leaving the node name out is not treated as a change to another node.
  for (const Case& c : std::vector<Case>{{"node-b", true}, {"node-a", true}, {"node-c", false}, {std::nullopt, false}}) {
    Endpoints now = old;
    EndpointSubset n;
    n.NotReadyAddresses = {{"10.1.2.3", "", c.node, std::nullopt}};
    n.Ports = {{"", 80, "TCP"}};
    now.Subsets = {n};
    std::vector<std::string> want;
    if (c.refused) {
      want.push_back("subsets[0].notReadyAddresses[0].nodeName: Forbidden: Cannot change NodeName for 10.1.2.3 to " +
                     *c.node);
    }
    // A copy, so that whatever the validator writes into its arguments cannot affect the next
    // round.
    Endpoints before = old;
    EXPECT_THAT(Texts(ValidateEndpointsUpdate(now, before)), ElementsAreArray(want)) << c.node.value_or("none");
  }
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
