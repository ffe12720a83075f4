// What a LoadBalancer Service asks of its classic ELB, read from the
// service: listeners (TCP, or SSL/HTTPS on the certificate's ports), the
// proxy-protocol wish and the load balancer's attributes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/cloudprovider/xml.h"

namespace unicorv::pkg::cloudprovider::aws {

inline constexpr char kProxyProtocolAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-proxy-protocol";
inline constexpr char kSSLCertAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-ssl-cert";
inline constexpr char kSSLPortsAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-ssl-ports";
inline constexpr char kBackendProtocolAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-backend-protocol";
inline constexpr char kAccessLogEmitIntervalAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-access-log-emit-interval";
inline constexpr char kAccessLogEnabledAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-access-log-enabled";
inline constexpr char kAccessLogBucketAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-access-log-s3-bucket-name";
inline constexpr char kAccessLogPrefixAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-access-log-s3-bucket-prefix";
inline constexpr char kDrainingEnabledAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-connection-draining-enabled";
inline constexpr char kDrainingTimeoutAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-connection-draining-timeout";
inline constexpr char kIdleTimeoutAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-connection-idle-timeout";
inline constexpr char kCrossZoneAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-cross-zone-load-balancing-enabled";
inline constexpr char kExtraSecurityGroupsAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-extra-security-groups";
inline constexpr char kAdditionalTagsAnnotation[] =
    "service.beta.corvane.internal/aws-load-balancer-additional-resource-tags";
inline constexpr char kProxyProtocolPolicy[] = "cvz-proxyprotocol-enabled";

using Annotations = std::map<std::string, std::string>;

struct Listener {
  std::string protocol, instance_protocol;
  int64_t port = 0, instance_port = 0;
  std::string certificate;  // SSL listeners only
  // Protocols and certificate ARNs compare without regard to case.
  bool operator==(const Listener& o) const;
};

// The ports that carry the certificate; absent: every port.
struct PortSets {
  std::set<std::string> names;
  std::set<int64_t> numbers;
};
std::optional<PortSets> GetPortSets(const std::string& annotation);

base::Result<Listener> BuildListener(const api::ServicePort& port, const Annotations& annotations,
                                     const std::optional<PortSets>& ssl_ports);

// The load balancer's attributes; an unset optional is not sent.
struct Attributes {
  bool access_log_enabled = false;
  std::optional<int64_t> access_log_emit_interval;
  std::optional<std::string> access_log_bucket, access_log_prefix;
  bool draining_enabled = false;
  std::optional<int64_t> draining_timeout;
  int64_t idle_timeout = 60;
  bool cross_zone = false;
  // Whether every record and its setting was there: an answer that lacks
  // one never equals what is wanted, so the wanted record is sent.
  bool complete = true;
  bool operator==(const Attributes&) const = default;
};
base::Result<Attributes> AttributesFromAnnotations(const Annotations& annotations);
// The attributes a DescribeLoadBalancerAttributes answer reports.
Attributes AttributesFromAnswer(const XmlElement& doc);

// The extra-security-groups annotation's group IDs, trimmed, in order,
// empty items dropped.
std::vector<std::string> ExtraSecurityGroups(const Annotations& annotations);
// The additional-resource-tags annotation: "key=value" or "key" items
// between commas; an item without a key is ignored, a later key wins.
std::map<std::string, std::string> LoadBalancerAdditionalTags(const Annotations& annotations);

// The proxy-protocol annotation: "*" on, empty or missing off.
base::Result<bool> ProxyProtocolWanted(const Annotations& annotations);

}  // namespace unicorv::pkg::cloudprovider::aws
