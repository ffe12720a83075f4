/*
 * Pins down how Service annotations become listeners, port sets, load balancer attributes and the
 * proxy protocol choice, and how long RequestDelay makes a request wait. The listener rows go
 * through GetPortSets and BuildListener and are flattened by Text, so a success and an error are
 * both compared as one string. The attribute tests go both ways, from annotations and from an XML
 * answer, with a default-built Attributes as the yardstick. No test calls AWS or sleeps: the XML
 * comes from literals and the throttle gets its time as an argument.
 */
#include "pkg/cloudprovider/providers/aws/loadbalancer.h"

#include <gtest/gtest.h>

#include "pkg/cloudprovider/providers/aws/throttle.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

using namespace std::chrono_literals;

// Puts a listener or its error into one string: ssl on 443 to tcp on 30443 with a certificate
// gives "ssl:443->tcp:30443[arn:cert/1]". The bracket is left out when there is no certificate, so
// a certificate on the wrong port shows up as a mismatch.
std::string Text(const base::Result<Listener>& l) {
  if (!l.ok()) return "error: " + std::string(l.status().message());
  return l->protocol + ":" + std::to_string(l->port) + "->" + l->instance_protocol + ":" +
         std::to_string(l->instance_port) + (l->certificate.empty() ? "" : "[" + l->certificate + "]");
}

TEST(AwsListeners, CertificatePortsAndBackendProtocols) {
  // The fifth field is the node port, which the listener must use as its instance port. Each row
  // is run on both ports, so it also shows which one the annotations leave alone.
  const api::ServicePort http{"http", "TCP", 80, {}, 30080}, https{"https", "TCP", 443, {}, 30443};
  const std::string cert = "arn:cert/1";
  struct Case {
    Annotations ann;
    std::string want80, want443;
  } cases[] = {
      {{}, "tcp:80->tcp:30080", "tcp:443->tcp:30443"},
      {{{kBackendProtocolAnnotation, "http"}}, "http:80->http:30080", "http:443->http:30443"},
      {{{kSSLCertAnnotation, cert}, {kSSLPortsAnnotation, "443"}}, "tcp:80->tcp:30080",
       "ssl:443->tcp:30443[arn:cert/1]"},
      {{{kSSLCertAnnotation, cert}, {kSSLPortsAnnotation, "443"}, {kBackendProtocolAnnotation, "http"}},
       "http:80->http:30080", "https:443->http:30443[arn:cert/1]"},
      {{{kSSLCertAnnotation, cert}, {kBackendProtocolAnnotation, "ssl"}}, "ssl:80->ssl:30080[arn:cert/1]",
       "ssl:443->ssl:30443[arn:cert/1]"},
      {{{kSSLCertAnnotation, cert}, {kSSLPortsAnnotation, "*"}, {kBackendProtocolAnnotation, "https"}},
       "https:80->https:30080[arn:cert/1]", "https:443->https:30443[arn:cert/1]"},
      // Names are matched against the lower-cased port name.
      {{{kSSLCertAnnotation, cert}, {kSSLPortsAnnotation, "https"}}, "tcp:80->tcp:30080",
       "ssl:443->tcp:30443[arn:cert/1]"},
      // Capitals are no back-end protocol on an SSL port; elsewhere ignored.
      {{{kSSLCertAnnotation, cert}, {kSSLPortsAnnotation, "443"}, {kBackendProtocolAnnotation, "HTTP"}},
       "tcp:80->tcp:30080",
       "error: Invalid backend protocol HTTP for arn:cert/1 in "
       "service.beta.corvane.internal/aws-load-balancer-backend-protocol"},
  };
  for (const auto& c : cases) {
    // A missing ports annotation is read as an empty string, which gives no set at all. The
    // certificate then covers both ports, as in the row where 80 and 443 are both ssl.
    auto ports = GetPortSets(c.ann.contains(kSSLPortsAnnotation) ? c.ann.at(kSSLPortsAnnotation) : "");
    EXPECT_EQ(Text(BuildListener(http, c.ann, ports)), c.want80);
    EXPECT_EQ(Text(BuildListener(https, c.ann, ports)), c.want443);
  }
  // Selection by name alone: "HTTPS" matches "https" on a port that is not 443, while the unnamed
  // port stays plain tcp although its number is 443, since the set holds no numbers.
  api::ServicePort named_upper{"HTTPS", "TCP", 8443, {}, 31443}, unnamed{"", "TCP", 443, {}, 30443};
  auto by_name = GetPortSets("https");
  Annotations ann{{kSSLCertAnnotation, cert}};
  EXPECT_EQ(Text(BuildListener(named_upper, ann, by_name)), "ssl:8443->tcp:31443[arn:cert/1]");
  EXPECT_EQ(Text(BuildListener(unnamed, ann, by_name)), "tcp:443->tcp:30443");
}

TEST(AwsListeners, PortSetsAndListenerEquality) {
  // No value stands for no restriction, which differs from a set with nothing in it.
  EXPECT_FALSE(GetPortSets("").has_value());
  EXPECT_FALSE(GetPortSets("*").has_value());
  // Items that parse as integers become numbers, sign included, so "-1" and "+7" end up as -1 and
  // 7.
  auto s = GetPortSets("443,https, 8443,-1,+7,");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->numbers, (std::set<int64_t>{443, -1, 7}));
  // Items are not trimmed: " 8443" is a name, as is the empty item.
  EXPECT_EQ(s->names, (std::set<std::string>{"https", " 8443", ""}));
  // Protocols and certificate compare without regard to case, so a listener read back in another
  // spelling does not count as changed. Dropping the certificate does.
  Listener a{"SSL", "tcp", 443, 30443, "arn:aws:acm:cert/ABC"}, b{"ssl", "TCP", 443, 30443, "ARN:AWS:ACM:CERT/abc"};
  EXPECT_EQ(a, b);
  b.certificate = "";
  EXPECT_NE(a, b);
}

TEST(AwsListeners, AttributesAndProxyProtocolFromAnnotations) {
  auto defaults = AttributesFromAnnotations({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(*defaults, Attributes{});
  // Checked as a number as well, because the comparison above would hold for whatever default
  // Attributes has.
  EXPECT_EQ(defaults->idle_timeout, 60);
  // All eight annotations at once, with "True", "t" and "1" as spellings of true and a leading
  // plus on a number.
  auto all = AttributesFromAnnotations({{kAccessLogEmitIntervalAnnotation, "5"},
                                        {kAccessLogEnabledAnnotation, "True"},
                                        {kAccessLogBucketAnnotation, "logs"},
                                        {kAccessLogPrefixAnnotation, "web/"},
                                        {kDrainingEnabledAnnotation, "t"},
                                        {kDrainingTimeoutAnnotation, "+30"},
                                        {kIdleTimeoutAnnotation, "120"},
                                        {kCrossZoneAnnotation, "1"}});
  ASSERT_TRUE(all.ok()) << all.status().message();
  // The values stand for the access log switch, interval, bucket and prefix, then the draining
  // switch and timeout, the idle timeout and cross-zone balancing.
  EXPECT_EQ(*all, (Attributes{true, 5, "logs", "web/", true, 30, 120, true}));
  // Each bad value is tried alone, so the message must name its own key. A unit suffix, a number
  // too large for 64 bits and odd capitals are refused: "True" passes above but "tRUE" does not.
  struct Bad {
    const char* key;
    const char* value;
  } bad[] = {{kIdleTimeoutAnnotation, "abc"}, {kCrossZoneAnnotation, "yes"}, {kAccessLogEmitIntervalAnnotation, "5m"},
             {kDrainingTimeoutAnnotation, "99999999999999999999"}, {kAccessLogEnabledAnnotation, "tRUE"}};
  for (const auto& b : bad) {
    auto r = AttributesFromAnnotations({{b.key, b.value}});
    ASSERT_FALSE(r.ok()) << b.key;
    EXPECT_EQ(r.status().message(), std::string("error parsing service annotation: ") + b.key + "=" + b.value);
  }
  EXPECT_FALSE(*ProxyProtocolWanted({}));
  // An empty value counts as no annotation, while "true" is an error rather than a quiet no.
  EXPECT_FALSE(*ProxyProtocolWanted({{kProxyProtocolAnnotation, ""}}));
  EXPECT_TRUE(*ProxyProtocolWanted({{kProxyProtocolAnnotation, "*"}}));
  EXPECT_EQ(ProxyProtocolWanted({{kProxyProtocolAnnotation, "true"}}).status().message(),
            "annotation \"service.beta.corvane.internal/aws-load-balancer-proxy-protocol\"=\"true\" detected, but the "
            "only value supported currently is '*'");
}

// An answer equals the defaults only when it says so in every record; one
// that leaves a record or a setting out (or garbles one) is rewritten.
TEST(AwsListeners, AttributesReadBackEqualOnlyWhenComplete) {
  // The defaults written out in full; the rows below cut or replace one record of it, so each
  // differs in one place.
  const std::string full =
      "<AccessLog><Enabled>false</Enabled></AccessLog><ConnectionDraining><Enabled>false</Enabled>"
      "</ConnectionDraining><ConnectionSettings><IdleTimeout>60</IdleTimeout></ConnectionSettings>"
      "<CrossZoneLoadBalancing><Enabled>false</Enabled></CrossZoneLoadBalancing>";
  struct Case {
    std::string records;
    bool equal;
  } cases[] = {
      {full, true},
      {full.substr(full.find("<ConnectionDraining>")), false},  // no access log record
      {"<AccessLog></AccessLog>" + full.substr(full.find("<ConnectionDraining>")), false},
      {"<AccessLog><Enabled>no</Enabled></AccessLog>" + full.substr(full.find("<ConnectionDraining>")), false},
      {full.substr(0, full.find("<CrossZoneLoadBalancing>")), false},
  };
  for (const auto& k : cases) {
    auto doc = ParseXml("<R><DescribeLoadBalancerAttributesResult><LoadBalancerAttributes>" + k.records +
                        "</LoadBalancerAttributes></DescribeLoadBalancerAttributesResult></R>");
    ASSERT_TRUE(doc.ok()) << k.records;
    EXPECT_EQ(AttributesFromAnswer(*doc) == Attributes{}, k.equal) << k.records;
  }
  // An answer without the result element must not pass for the defaults either.
  auto empty = ParseXml("<R/>");
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(AttributesFromAnswer(*empty), Attributes{});
}

TEST(AwsThrottle, DelayFollowsTheRecentErrorRate) {
  const base::clock::Time t0{std::chrono::seconds(1'700'000'000)};
  {
    // The request count starts at 4, so the two calls here make it 5 and 6; the error reported
    // between them then weighs 1/6 of 60 s.
    RequestDelay d(t0);
    EXPECT_EQ(d.ComputeDelayForRequest(t0), 0s);  // 5 requests, no error
    d.ReportError();
    EXPECT_EQ(d.ComputeDelayForRequest(t0 + 5s), 10s);  // 1 in 6
  }
  {
    RequestDelay d(t0);
    // Six calls take the count from 4 to 10 and the checked call makes it 11: 1/11 is about 0.09,
    // below the 0.1 where waiting starts.
    for (int i = 0; i < 6; ++i) d.ComputeDelayForRequest(t0);  // 10 requests
    d.ReportError();
    EXPECT_EQ(d.ComputeDelayForRequest(t0), 0s);  // 1 in 11: under the threshold
  }
  {
    // Half a minute later both counts are multiplied by 0.8^1.5: errors
    // 2 -> 1.43, requests 4 -> 2.86 (+1): 60 s * 0.37 = 22 s.
    RequestDelay d(t0);
    d.ReportError();
    d.ReportError();
    EXPECT_EQ(d.ComputeDelayForRequest(t0 + 30s), 22s);
    // No decay inside the interval that follows: 1.43 / 4.86.
    EXPECT_EQ(d.ComputeDelayForRequest(t0 + 45s), 17s);
  }
  {
    // A fraction worth 0.9 s is cut to no delay.
    RequestDelay d(t0, 20, 0.8, 6s);
    d.ReportError();
    // Four calls make 8 and the checked one 9. 1/9 is about 0.11, above the threshold, so the zero
    // comes from cutting to whole seconds.
    for (int i = 0; i < 4; ++i) d.ComputeDelayForRequest(t0);  // 8 requests
    EXPECT_EQ(d.ComputeDelayForRequest(t0), 0s);  // 1/9 of 6 s = 0.67 s
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::aws
