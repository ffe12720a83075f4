#include "pkg/registry/core/service/portallocator/controller/repair.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "machinery/util/runtime/runtime.h"
#include "pkg/registry/core/service/portallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::portallocator::controller {
namespace {

namespace api = ::unicorv::pkg::api;
namespace net = ::unicorv::machinery::util::net;

class MemoryRecord final : public rangeallocation::RangeRegistry {
 public:
  std::pair<api::RangeAllocation, Error> Get() override { return {record, {}}; }
  Error CreateOrUpdate(const api::RangeAllocation& r) override {
    record = r;
    record.ObjectMeta.ResourceVersion = std::to_string(++writes);
    return {};
  }
  api::RangeAllocation record;
  int writes = 0;
};

api::Service Svc(std::string name, std::string type, std::vector<api::ServicePort> ports) {
  api::Service s;
  s.ObjectMeta.Name = std::move(name);
  s.ObjectMeta.Namespace = "ns";
  s.Spec.Type = std::move(type);
  s.Spec.Ports = std::move(ports);
  return s;
}

std::vector<std::string> Pass(Repair& r) {
  std::vector<std::string> reported;
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  auto saved = handlers;
  handlers = {[&](const base::Status& st, const auto&) { reported.push_back(std::string(st.message())); }};
  Error err = r.RunOnce();
  handlers = saved;
  EXPECT_FALSE(err) << err.Text();
  std::sort(reported.begin(), reported.end());
  return reported;
}

// One node port shared by the two protocols of a port number is one use; a
// load balancer's health-check port is taken like the others and never
// looks leaked; entries without a node port are skipped.
TEST(NodePortRepair, SharedPortsHealthCheckPortsAndOutOfRange) {
  auto range = net::ParsePortRange("30000-32767");
  ASSERT_TRUE(range.ok());
  auto record = std::make_shared<MemoryRecord>();
  api::Service lb = Svc("lb", "LoadBalancer", {{.Port = 80, .NodePort = 30080}});
  lb.Spec.ExternalTrafficPolicy = "Local";
  lb.Spec.HealthCheckNodePort = 30100;
  std::vector<api::Service> services = {
      Svc("dns", "NodePort", {{.Name = "t", .Protocol = "TCP", .Port = 53, .NodePort = 30053},
                              {.Name = "u", .Protocol = "UDP", .Port = 53, .NodePort = 30053}}),
      Svc("two", "NodePort", {{.Name = "a", .Port = 1, .NodePort = 30001},
                              {.Name = "b", .Port = 2, .NodePort = 30002},
                              {.Name = "c", .Port = 3}}),
      lb,
      Svc("out", "NodePort", {{.Port = 80, .NodePort = 80}}),
  };
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{services, Error()}; }, *range, record);

  EXPECT_EQ(Pass(repair), (std::vector<std::string>{
                              "the node port 30001 for service two/ns is not allocated; repairing",
                              "the node port 30002 for service two/ns is not allocated; repairing",
                              "the node port 30053 for service dns/ns is not allocated; repairing",
                              "the node port 30080 for service lb/ns is not allocated; repairing",
                              "the node port 30100 for service lb/ns is not allocated; repairing",
                              "the port 80 for service out/ns is not within the port range 30000-32767; please recreate",
                          }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Pass(repair), std::vector<std::string>{
                                "the port 80 for service out/ns is not within the port range 30000-32767; please "
                                "recreate"});
  }
  auto stored = PortAllocator::NewFromSnapshot(record->record);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->Used(), 5);
  for (int64_t p : {30001, 30002, 30053, 30080, 30100}) EXPECT_TRUE((*stored)->Has(p)) << p;
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::portallocator::controller
