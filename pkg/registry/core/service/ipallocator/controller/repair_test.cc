#include "pkg/registry/core/service/ipallocator/controller/repair.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "machinery/util/runtime/runtime.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::ipallocator::controller {
namespace {

namespace api = ::unicorv::pkg::api;
namespace net = ::unicorv::machinery::util::net;

// The stored record, kept in memory.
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

api::Service Svc(std::string name, std::string ip) {
  api::Service s;
  s.ObjectMeta.Name = std::move(name);
  s.ObjectMeta.Namespace = "ns";
  s.Spec.ClusterIP = std::move(ip);
  return s;
}

// The reports of one pass, through the process-wide error handlers.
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

// A first pass over an empty store takes every address a service holds
// once, and names each service it cannot account for; headless services and
// ones without an address are passed over.
TEST(ClusterIPRepair, FirstPassReportsEveryInconsistencyAndRecordsTheRest) {
  auto network = net::ParseCIDR("10.0.0.0/24");
  ASSERT_TRUE(network.ok());
  auto record = std::make_shared<MemoryRecord>();
  std::vector<api::Service> services = {Svc("a", "10.0.0.5"), Svc("b", "10.0.0.5"),    Svc("headless", "None"),
                                        Svc("none", ""),       Svc("out", "10.1.0.7"), Svc("bad", "x.y")};
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{services, Error()}; }, network->net, record);

  EXPECT_EQ(Pass(repair), (std::vector<std::string>{
                              "the cluster IP 10.0.0.5 for service a/ns is not allocated; repairing",
                              "the cluster IP 10.0.0.5 for service b/ns was assigned to multiple services; please "
                              "recreate",
                              "the cluster IP 10.1.0.7 for service out/ns is not within the service CIDR 10.0.0.0/24; "
                              "please recreate",
                              "the cluster IP x.y for service bad/ns is not a valid IP; please recreate",
                          }));
  EXPECT_EQ(record->record.Range, "10.0.0.0/24");
  auto stored = Range::NewFromSnapshot(record->record);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->Used(), 1);
  EXPECT_TRUE((*stored)->Has(*net::ParseIP("10.0.0.5")));

  // The next pass finds the address recorded: only the unfixable remain.
  std::vector<std::string> again = Pass(repair);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& m) { return m.ends_with("repairing"); }), 0);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::ipallocator::controller
