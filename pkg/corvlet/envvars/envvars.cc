/*
 * Turns services into Docker-link-style environment variables. FromServices walks the services in
 * the given order and appends through one emit callback, first the host and port variables and
 * then, through LinkVariables, the set for each port. Duplicate names are not removed here.
 */
#include "pkg/corvlet/envvars/envvars.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::envvars {
namespace {

std::string VariableName(std::string_view name) {
  std::string out(name);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Cased(std::string s, int (*f)(int)) {
  for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

std::string HostPort(const std::string& host, int32_t port) {
  // A colon means an IPv6 address, which needs brackets to keep the port apart: "[fd00::1]:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

using Emit = std::function<void(std::string, std::string)>;

// The link-style variables of every port under the prefix p: the first
// port's URL as p_PORT, then four variables per port.
void LinkVariables(const std::string& p, const std::string& ip, const std::vector<v1::ServicePort>& ports,
                   const Emit& emit) {
  for (size_t i = 0; i < ports.size(); ++i) {
    const auto& port = ports[i];
    std::string proto = port.Protocol.empty() ? "TCP" : port.Protocol;
    std::string lower = Cased(proto, ::tolower), upper = Cased(proto, ::toupper);
    std::string url = fmt::format("{}://{}", lower, HostPort(ip, port.Port));
    if (i == 0) emit(p + "_PORT", url);
    std::string q = fmt::format("{}_PORT_{}_{}", p, port.Port, upper);
    emit(q, url);
    emit(q + "_PROTO", lower);
    emit(q + "_PORT", std::to_string(port.Port));
    emit(q + "_ADDR", ip);
  }
}

}  // namespace

const std::set<std::string>& MasterServices() {
  static const std::set<std::string> names = {"corvane"};
  return names;
}

std::vector<v1::EnvVar> FromServices(const std::vector<v1::Service>& services) {
  std::vector<v1::EnvVar> out;
  auto emit = [&](std::string name, std::string value) {
    out.push_back(v1::EnvVar{.Name = std::move(name), .Value = std::move(value)});
  };
  for (const auto& s : services) {
    const std::string& ip = s.Spec.ClusterIP;
    // The port check also protects the read of Ports[0] below.
    if (ip.empty() || ip == "None" || s.Spec.Ports.empty()) continue;
    std::string p = VariableName(s.ObjectMeta.Name);
    emit(p + "_SERVICE_HOST", ip);
    // The unsuffixed variable holds the first port, so the order of a service's ports matters.
    // Named ports get a variable of their own as well.
    emit(p + "_SERVICE_PORT", std::to_string(s.Spec.Ports[0].Port));
    for (const auto& port : s.Spec.Ports)
      if (!port.Name.empty()) emit(p + "_SERVICE_PORT_" + VariableName(port.Name), std::to_string(port.Port));
    LinkVariables(p, ip, s.Spec.Ports, emit);
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::envvars
