#include "pkg/registry/core/service/ipallocator/controller/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/clock/clock.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::ipallocator::controller {
namespace {

namespace api = ::unicorv::pkg::api;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace net = ::unicorv::machinery::util::net;

// The stored record, kept in memory.
class MemoryRecord final : public rangeallocation::RangeRegistry {
 public:
  std::pair<api::RangeAllocation, Error> Get() override {
    ++reads;
    if (read_error) return {{}, read_error};
    return {record, {}};
  }
  Error CreateOrUpdate(const api::RangeAllocation& r) override {
    ++tries;
    if (write_error) return write_error;
    if (conflicts > 0) {
      --conflicts;
      return apierrors::ToError(apierrors::NewConflict({"", "serviceipallocations"}, "",
                                                       base::FailedPrecondition("the record moved on")));
    }
    record = r;
    record.ObjectMeta.ResourceVersion = std::to_string(++writes);
    return {};
  }
  api::RangeAllocation record;
  int writes = 0;
  int tries = 0;
  int conflicts = 0;  // the next writes that conflict
  int reads = 0;
  Error read_error;   // every read fails with it
  Error write_error;  // every write fails with it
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
  std::vector<api::Service> services = {Svc("a", "10.0.0.5"),   Svc("b", "10.0.0.5"),
                                        Svc("c", "::ffff:10.0.0.5"), Svc("headless", "None"),
                                        Svc("none", ""),         Svc("out", "10.1.0.7"),
                                        Svc("bad", "x.y")};
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{services, Error()}; }, network->net, record);

  EXPECT_EQ(Pass(repair), (std::vector<std::string>{
                              "the cluster IP 10.0.0.5 for service a/ns is not allocated; repairing",
                              "the cluster IP 10.0.0.5 for service b/ns was assigned to multiple services; please "
                              "recreate",
                              "the cluster IP 10.0.0.5 for service c/ns was assigned to multiple services; please "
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
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& m) { return m.ends_with("repairing"); }), 0);
}

// An address no service holds is kept by the first two passes that find it
// and freed by the third, each step reported; a write that conflicts runs
// the whole pass again, four tries in all.
TEST(ClusterIPRepair, LeaksGoOnTheThirdPassAndConflictsRunThePassAgain) {
  auto network = net::ParseCIDR("10.0.0.0/24");
  ASSERT_TRUE(network.ok());
  auto record = std::make_shared<MemoryRecord>();
  std::vector<api::Service> services = {Svc("a", "10.0.0.5")};
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{services, Error()}; }, network->net, record);
  ASSERT_EQ(Pass(repair).size(), 1u);
  auto stored = [&](const std::string& ip) {
    auto r = Range::NewFromSnapshot(record->record);
    return r.ok() && (*r)->Has(*net::ParseIP(ip));
  };

  auto leaked = Range::NewFromSnapshot(record->record);
  ASSERT_TRUE(leaked.ok());
  ASSERT_FALSE((*leaked)->Allocate(*net::ParseIP("10.0.0.9")));
  ASSERT_FALSE((*leaked)->Snapshot(&record->record));
  EXPECT_EQ(Pass(repair), std::vector<std::string>{"the cluster IP 10.0.0.9 may have leaked: flagging for later clean up"});
  EXPECT_TRUE(stored("10.0.0.9"));
  EXPECT_EQ(Pass(repair), std::vector<std::string>{});
  EXPECT_TRUE(stored("10.0.0.9"));
  EXPECT_EQ(Pass(repair), std::vector<std::string>{"the cluster IP 10.0.0.9 appears to have leaked: cleaning up"});
  EXPECT_FALSE(stored("10.0.0.9"));
  EXPECT_TRUE(stored("10.0.0.5"));

  record->tries = 0;
  record->conflicts = 1;
  EXPECT_EQ(Pass(repair), std::vector<std::string>{});
  EXPECT_EQ(record->tries, 2);

  record->tries = 0;
  record->conflicts = 10;
  Error err = repair.RunOnce();
  EXPECT_TRUE(apierrors::IsConflict(err)) << err.Text();
  EXPECT_EQ(record->tries, 4);
}

// A service that takes a flagged address again ends its grace: once that
// service is gone the address is flagged anew and kept two more passes,
// not freed by the count left from before. The service may write the
// address in its IPv6-mapped form: it is the same address.
TEST(ClusterIPRepair, AServiceUsingAFlaggedAddressResetsItsGrace) {
  auto network = net::ParseCIDR("10.0.0.0/24");
  ASSERT_TRUE(network.ok());
  for (const std::string written : {"10.0.0.9", "::ffff:10.0.0.9"}) {
    SCOPED_TRACE(written);
    auto record = std::make_shared<MemoryRecord>();
    std::vector<api::Service> services;
    Repair repair(std::chrono::minutes(3), [&] { return std::pair{services, Error()}; }, network->net, record);
    ASSERT_EQ(Pass(repair), std::vector<std::string>{});
    auto leaked = Range::NewFromSnapshot(record->record);
    ASSERT_TRUE(leaked.ok());
    ASSERT_FALSE((*leaked)->Allocate(*net::ParseIP("10.0.0.9")));
    ASSERT_FALSE((*leaked)->Snapshot(&record->record));
    const std::string flagged = "the cluster IP 10.0.0.9 may have leaked: flagging for later clean up";
    ASSERT_EQ(Pass(repair), std::vector<std::string>{flagged});
    ASSERT_EQ(Pass(repair), std::vector<std::string>{});  // its grace now spent

    services = {Svc("back", written)};
    EXPECT_EQ(Pass(repair), std::vector<std::string>{});
    services.clear();
    EXPECT_EQ(Pass(repair), std::vector<std::string>{flagged});
    EXPECT_EQ(Pass(repair), std::vector<std::string>{});
    auto stored = Range::NewFromSnapshot(record->record);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE((*stored)->Has(*net::ParseIP("10.0.0.9")));
    EXPECT_EQ(Pass(repair), std::vector<std::string>{"the cluster IP 10.0.0.9 appears to have leaked: cleaning up"});
  }
}

// A pass that cannot finish says at which step, and writes nothing: the
// bootstrap controller stops the start with this text.
TEST(ClusterIPRepair, AFailedPassNamesItsStep) {
  auto network = net::ParseCIDR("10.0.0.0/24");
  ASSERT_TRUE(network.ok());
  struct Case {
    std::string name;
    std::function<void(MemoryRecord&)> setup;
    Error list_error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"services cannot be listed", nullptr, base::Unavailable("connection refused"),
       "unable to refresh the service IP block: connection refused"},
      {"record of a range that does not parse", [](MemoryRecord& r) { r.record.Range = "10.0.0.0/33"; }, {},
       "unable to rebuild allocator from snapshot: "},
      {"record cannot be written",
       [](MemoryRecord& r) { r.write_error = base::Unavailable("store is down"); }, {},
       "unable to persist the updated service IP allocations: store is down"},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<MemoryRecord>();
    if (c.setup) c.setup(*record);
    Repair repair(std::chrono::minutes(3),
                  [&] { return std::pair{std::vector<api::Service>{Svc("a", "10.0.0.5")}, c.list_error}; },
                  network->net, record);
    Error err = repair.RunOnce();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Text().starts_with(c.want)) << c.name << ": " << err.Text();
    EXPECT_FALSE(apierrors::IsConflict(err)) << c.name;
    EXPECT_EQ(record->writes, 0) << c.name;
  }

  // A record that cannot be read is read again each second for 10 s.
  base::clock::FakeClock clk;
  auto record = std::make_shared<MemoryRecord>();
  record->read_error = base::Unavailable("store is down");
  Repair repair(std::chrono::minutes(3), [&] { return std::pair{std::vector<api::Service>{}, Error()}; },
                network->net, record, clk);
  Error err;
  std::thread pass([&] { err = repair.RunOnce(); });
  clk.BlockUntilWaiters(2);  // the poll's tick and its time-out
  clk.Step(std::chrono::seconds(11));
  pass.join();
  EXPECT_EQ(err.Text(), "unable to refresh the service IP block: timed out waiting for the condition");
  EXPECT_GE(record->reads, 2);
  EXPECT_EQ(record->tries, 0);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::ipallocator::controller
