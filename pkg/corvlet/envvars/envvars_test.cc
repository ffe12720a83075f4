#include "pkg/corvlet/envvars/envvars.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::envvars {
namespace {

v1::Service Svc(std::string name, std::string ip, std::vector<v1::ServicePort> ports) {
  v1::Service s;
  s.ObjectMeta.Name = name;
  s.Spec.ClusterIP = ip;
  s.Spec.Ports = std::move(ports);
  return s;
}

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<v1::EnvVar>& vars) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : vars) out.emplace_back(v.Name, v.Value);
  return out;
}

TEST(CorvletServiceEnv, LinkVariablesInOrder) {
  auto got = FromServices({Svc("redis-master", "10.0.0.11",
                               {{.Port = 6379}, {.Name = "metrics-port", .Protocol = "UDP", .Port = 9100}}),
                           Svc("headless", "None", {{.Port = 1}}), Svc("pending", "", {{.Port = 1}})});
  std::vector<std::pair<std::string, std::string>> want = {
      {"REDIS_MASTER_SERVICE_HOST", "10.0.0.11"},
      {"REDIS_MASTER_SERVICE_PORT", "6379"},
      {"REDIS_MASTER_SERVICE_PORT_METRICS_PORT", "9100"},
      {"REDIS_MASTER_PORT", "tcp://10.0.0.11:6379"},
      {"REDIS_MASTER_PORT_6379_TCP", "tcp://10.0.0.11:6379"},
      {"REDIS_MASTER_PORT_6379_TCP_PROTO", "tcp"},
      {"REDIS_MASTER_PORT_6379_TCP_PORT", "6379"},
      {"REDIS_MASTER_PORT_6379_TCP_ADDR", "10.0.0.11"},
      {"REDIS_MASTER_PORT_9100_UDP", "udp://10.0.0.11:9100"},
      {"REDIS_MASTER_PORT_9100_UDP_PROTO", "udp"},
      {"REDIS_MASTER_PORT_9100_UDP_PORT", "9100"},
      {"REDIS_MASTER_PORT_9100_UDP_ADDR", "10.0.0.11"},
  };
  EXPECT_EQ(Pairs(got), want);
}

TEST(CorvletServiceEnv, IPv6AndNames) {
  auto got = Pairs(FromServices({Svc("a.b-1", "fd00::1", {{.Port = 80}})}));
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"A.B_1_SERVICE_HOST", "fd00::1"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"A.B_1_PORT", "tcp://[fd00::1]:80"}));
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"A.B_1_PORT_80_TCP_ADDR", "fd00::1"}));
  EXPECT_TRUE(FromServices({Svc("noports", "10.0.0.1", {})}).empty());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::envvars
