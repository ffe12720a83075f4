/*
 * Turns a service's ports and annotations into the settings wanted on its load balancer:
 * listeners, attributes, extra security groups, tags and the proxy-protocol choice. The functions
 * work on their arguments alone and call no cloud API. The port sets are parsed once and then
 * passed to the listener builder for each port. Bad values for the back-end protocol, the
 * attributes and proxy protocol come back as InvalidArgument.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/cloudprovider/providers/aws/loadbalancer.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

std::string Lower(std::string s) {
  // The character goes in as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An empty annotation counts as absent.
std::string Get(const Annotations& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? "" : it->second;
}

// An optional sign and decimal digits within 64 bits.
std::optional<int64_t> Decimal(const std::string& s) {
  return base::strings::ParseDecimalInt(s);
}

// Accepts just these spellings; "yes" or "tRUE" gives nullopt, which the caller reports as a parse
// error.
std::optional<bool> Boolean(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

base::Status ParseError(const char* key, const std::string& value) {
  return base::InvalidArgument(fmt::format("error parsing service annotation: {}={}", key, value));
}

}  // namespace

// Protocols and certificate compare without regard to case, since the service may answer "HTTP"
// where this code asked for "http". A plain comparison would delete and recreate such listeners on
// each pass.
bool Listener::operator==(const Listener& o) const {
  return Lower(protocol) == Lower(o.protocol) && Lower(instance_protocol) == Lower(o.instance_protocol) &&
         port == o.port && instance_port == o.instance_port && Lower(certificate) == Lower(o.certificate);
}

std::vector<std::string> ExtraSecurityGroups(const Annotations& annotations) {
  std::vector<std::string> out;
  auto it = annotations.find(kExtraSecurityGroupsAnnotation);
  if (it == annotations.end()) return out;
  for (auto item : base::strings::Split(it->second, ',')) {
    item = base::strings::TrimSpace(item);
    // Blank items are dropped, so "sg-1, ,sg-2" gives two groups in the order written.
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// Reads "key=value" items separated by commas. "a=1,b,a=2" gives a=2 and b with an empty value: a
// repeated key keeps its last value.
std::map<std::string, std::string> LoadBalancerAdditionalTags(const Annotations& annotations) {
  std::map<std::string, std::string> out;
  auto it = annotations.find(kAdditionalTagsAnnotation);
  if (it == annotations.end()) return out;
  for (auto item : base::strings::Split(base::strings::TrimSpace(it->second), ',')) {
    auto parts = base::strings::Split(base::strings::TrimSpace(item), '=');
    if (parts[0].empty()) continue;  // an empty item or "=value"
    out[std::string(parts[0])] = parts.size() > 1 ? std::string(parts[1]) : "";
  }
  return out;
}

// Splits the annotation into port numbers and port names: "443,admin" gives the number 443 and the
// name "admin". nullopt means no restriction, which is different from a set that matches no port.
std::optional<PortSets> GetPortSets(const std::string& annotation) {
  if (annotation.empty() || annotation == "*") return std::nullopt;
  PortSets out;
  size_t start = 0;
  while (true) {
    size_t comma = annotation.find(',', start);
    std::string item = annotation.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto n = Decimal(item)) {
      out.numbers.insert(*n);
    } else {
      out.names.insert(item);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Maps one service port to a listener, starting with the port's own protocol on both sides. A
// certificate "c" with back end "http" gives https in front and http to the instance; with no back
// end named it gives ssl and tcp.
base::Result<Listener> BuildListener(const api::ServicePort& port, const Annotations& annotations,
                                     const std::optional<PortSets>& ssl_ports) {
  Listener l;
  l.port = port.Port;
  l.instance_port = port.NodePort;
  l.protocol = l.instance_protocol = Lower(port.Protocol);
  const std::string cert = Get(annotations, kSSLCertAnnotation);
  const std::string backend = Get(annotations, kBackendProtocolAnnotation);
  // A certificate alone turns SSL on for every port; a port set narrows that to the ports listed
  // by number or by name.
  bool ssl = !cert.empty() && (!ssl_ports || ssl_ports->numbers.contains(port.Port) ||
                               ssl_ports->names.contains(Lower(port.Name)));
  if (ssl) {
    l.certificate = cert;
    if (backend.empty()) {
      l.protocol = "ssl";
      l.instance_protocol = "tcp";
    } else {
      // Maps the back-end protocol to the front-end one. The front side is encrypted in each case,
      // and a protocol outside the table is refused.
      static const std::map<std::string, std::string> kFront = {
          {"https", "https"}, {"http", "https"}, {"ssl", "ssl"}, {"tcp", "ssl"}};
      auto it = kFront.find(backend);
      if (it == kFront.end()) {
        return base::InvalidArgument(
            fmt::format("Invalid backend protocol {} for {} in {}", backend, cert, kBackendProtocolAnnotation));
      }
      l.instance_protocol = backend;
      l.protocol = it->second;
    }
  } else if (backend == "http") {
    l.protocol = l.instance_protocol = "http";
  }
  return l;
}

// Starts from the defaults of Attributes and overrides just what is annotated. Parsing stops at
// the first bad value, in the order of the calls below, and returns an error naming its key.
base::Result<Attributes> AttributesFromAnnotations(const Annotations& a) {
  Attributes out;
  auto number = [&](const char* key, auto set) -> base::Status {
    std::string v = Get(a, key);
    if (v.empty()) return base::OkStatus();
    auto n = Decimal(v);
    if (!n) return ParseError(key, v);
    set(*n);
    return base::OkStatus();
  };
  auto boolean = [&](const char* key, bool* field) -> base::Status {
    std::string v = Get(a, key);
    if (v.empty()) return base::OkStatus();
    auto b = Boolean(v);
    if (!b) return ParseError(key, v);
    *field = *b;
    return base::OkStatus();
  };
  UNICORV_RETURN_IF_ERROR(number(kAccessLogEmitIntervalAnnotation, [&](int64_t n) { out.access_log_emit_interval = n; }));
  UNICORV_RETURN_IF_ERROR(boolean(kAccessLogEnabledAnnotation, &out.access_log_enabled));
  if (auto v = Get(a, kAccessLogBucketAnnotation); !v.empty()) out.access_log_bucket = v;
  if (auto v = Get(a, kAccessLogPrefixAnnotation); !v.empty()) out.access_log_prefix = v;
  UNICORV_RETURN_IF_ERROR(boolean(kDrainingEnabledAnnotation, &out.draining_enabled));
  UNICORV_RETURN_IF_ERROR(number(kDrainingTimeoutAnnotation, [&](int64_t n) { out.draining_timeout = n; }));
  UNICORV_RETURN_IF_ERROR(number(kIdleTimeoutAnnotation, [&](int64_t n) { out.idle_timeout = n; }));
  UNICORV_RETURN_IF_ERROR(boolean(kCrossZoneAnnotation, &out.cross_zone));
  return out;
}

base::Result<bool> ProxyProtocolWanted(const Annotations& a) {
  std::string v = Get(a, kProxyProtocolAnnotation);
  if (v.empty()) return false;
  if (v != "*") {
    return base::InvalidArgument(fmt::format(
        "annotation {}={} detected, but the only value supported currently is '*'",
        base::strings::Quote(kProxyProtocolAnnotation), base::strings::Quote(v)));
  }
  return true;
}

}  // namespace unicorv::pkg::cloudprovider::aws
