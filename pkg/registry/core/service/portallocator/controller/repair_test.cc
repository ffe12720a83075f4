/*
 * Runs the node-port repair over an in-memory record and a given list of services, and checks what
 * is reported, what is stored and how a failed pass words its error. MemoryRecord plays the store,
 * Svc builds the services, and Pass runs one pass while it collects what reaches the process error
 * handlers. Passes over one Repair share its record, so a later pass sees what an earlier one
 * wrote. The last case moves a fake clock from the test thread while the pass waits in another.
 */
#include "pkg/registry/core/service/portallocator/controller/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/clock/clock.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/registry/core/service/portallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::portallocator::controller {
namespace {

namespace api = ::unicorv::pkg::api;
namespace net = ::unicorv::machinery::util::net;

// It has no lock, so a test sets the errors before it starts a pass and reads the fields after the
// pass has ended.
class MemoryRecord final : public rangeallocation::RangeRegistry {
 public:
  std::pair<api::RangeAllocation, Error> Get() override {
    if (read_error) return {{}, read_error};
    return {record, {}};
  }
  Error CreateOrUpdate(const api::RangeAllocation& r) override {
    // Fails before the record or the counter changes, so `writes` counts stored writes only.
    if (write_error) return write_error;
    record = r;
    // A stored write gets a new version, "1" for the first, whatever version the caller sent.
    record.ObjectMeta.ResourceVersion = std::to_string(++writes);
    return {};
  }
  api::RangeAllocation record;
  int writes = 0;
  Error read_error;   // every read fails with it
  Error write_error;  // every write fails with it
};

api::Service Svc(std::string name, std::string type, std::vector<api::ServicePort> ports) {
  api::Service s;
  s.ObjectMeta.Name = std::move(name);
  s.ObjectMeta.Namespace = "ns";
  s.Spec.Type = std::move(type);
  s.Spec.Ports = std::move(ports);
  return s;
}

// Swaps the handler list of the whole process for the time of one pass, so two passes must not run
// through it at once. The messages come back sorted, which frees the checks from the order in
// which services are visited.
std::vector<std::string> Pass(Repair& r) {
  std::vector<std::string> reported;
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  auto saved = handlers;
  handlers = {[&](const base::Status& st, const auto&) { reported.push_back(std::string(st.message())); }};
  Error err = r.RunOnce();
  // The handler refers to the local `reported`, so it must be gone before this function returns.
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
  // The lister captures `services` by reference and is called in each pass, so the list must
  // outlive `repair`.
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{services, Error()}; }, *range, record);

  // Seven node-port entries and one health-check port lead to six lines here: 30053 is reported
  // once for its two entries, and the entry of "two" without a node port is not reported.
  EXPECT_EQ(Pass(repair), (std::vector<std::string>{
                              "the node port 30001 for service two/ns is not allocated; repairing",
                              "the node port 30002 for service two/ns is not allocated; repairing",
                              "the node port 30053 for service dns/ns is not allocated; repairing",
                              "the node port 30080 for service lb/ns is not allocated; repairing",
                              "the node port 30100 for service lb/ns is not allocated; repairing",
                              "the port 80 for service out/ns is not within the port range 30000-32767; please recreate",
                          }));
  // The five ports are now in the record and pass silently. Port 80 cannot be recorded, so it
  // comes up again in every pass. The repeats would also show a port that is wrongly taken for
  // leaked.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Pass(repair), std::vector<std::string>{
                                "the port 80 for service out/ns is not within the port range 30000-32767; please "
                                "recreate"});
  }
  auto stored = PortAllocator::NewFromSnapshot(record->record);
  ASSERT_TRUE(stored.ok());
  // The five are 30001, 30002, 30053, 30080 and 30100; port 80 is not among them.
  EXPECT_EQ((*stored)->Used(), 5);
  for (int64_t p : {30001, 30002, 30053, 30080, 30100}) EXPECT_TRUE((*stored)->Has(p)) << p;
}

// A pass that cannot finish says at which step, in the words of node ports,
// and writes nothing.
TEST(NodePortRepair, AFailedPassNamesItsStep) {
  auto range = net::ParsePortRange("30000-32767");
  ASSERT_TRUE(range.ok());
  const std::vector<api::Service> none;
  {
    auto record = std::make_shared<MemoryRecord>();
    // RunOnce is called directly, because Pass expects a pass without an error.
    Repair repair(std::chrono::minutes(3), [&] { return std::pair{none, Error(base::Unavailable("refused"))}; },
                  *range, record);
    EXPECT_EQ(repair.RunOnce().Text(), "unable to refresh the port block: refused");
  }
  {
    auto record = std::make_shared<MemoryRecord>();
    record->write_error = base::Unavailable("store is down");
    Repair repair(std::chrono::minutes(3), [&] { return std::pair{none, Error()}; }, *range, record);
    EXPECT_EQ(repair.RunOnce().Text(), "unable to persist the updated port allocations: store is down");
    EXPECT_EQ(record->writes, 0);
  }
  // A failing read is tried again until a time-out, so a fake clock spares the test the real wait.
  base::clock::FakeClock clk;
  auto record = std::make_shared<MemoryRecord>();
  record->read_error = base::Unavailable("store is down");
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{none, Error()}; }, *range, record, clk);
  Error err;
  // RunOnce blocks until the clock moves, so it needs a thread of its own.
  std::thread pass([&] { err = repair.RunOnce(); });
  clk.BlockUntilWaiters(2);  // the poll's tick and its time-out
  // The step comes after both waiters are registered; a step taken earlier would not count for
  // them, and the pass could wait forever. One step is long enough to pass the time-out.
  clk.Step(std::chrono::seconds(11));
  pass.join();
  // Read after the join, so the two threads do not race on `err`. The text names the time-out and
  // not the last read error.
  EXPECT_EQ(err.Text(), "unable to refresh the port allocations: timed out waiting for the condition");
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::portallocator::controller
