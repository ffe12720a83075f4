// Service storage in front of the real store, over node ports whose releases
// can be made to fail: a delete goes on past a port it cannot give back and
// says which one it was.
#include "pkg/registry/core/service/rest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/endpoint/storage/storage.h"
#include "pkg/registry/core/service/allocator/bitmap.h"
#include "pkg/registry/core/service/storage/storage.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::service {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace net = ::unicorv::machinery::util::net;

// A bitmap whose releases of the chosen offsets fail.
class FailingReleases final : public allocator::Interface {
 public:
  // Ownership of inner is shared. Every call except a chosen release goes straight through to it,
  // so allocation state lives only in the wrapped bitmap.
  explicit FailingReleases(std::shared_ptr<allocator::Interface> inner) : inner_(std::move(inner)) {}
  // Takes an offset into the range, not a port number. Offsets are never taken out of the set, so
  // each later release of the same one fails too.
  void FailReleaseOf(int64_t offset) {
    base::MutexLock l(mu_);
    failing_.insert(offset);
  }
  allocator::Allocated Allocate(int64_t offset) override { return inner_->Allocate(offset); }
  allocator::Picked AllocateNext() override { return inner_->AllocateNext(); }
  // A chosen offset returns before inner_ is reached, so the inner bitmap still holds it
  // afterwards and Has can show that the port was not given back.
  allocator::Error Release(int64_t offset) override {
    {
      // The lock covers only the lookup in failing_; the inner block drops it before inner_ is
      // called.
      base::MutexLock l(mu_);
      if (failing_.count(offset)) return allocator::Error(base::Unavailable("the range record is unreachable"));
    }
    return inner_->Release(offset);
  }
  void ForEach(const std::function<void(int64_t)>& fn) override { inner_->ForEach(fn); }
  bool Has(int64_t offset) override { return inner_->Has(offset); }
  int64_t Free() override { return inner_->Free(); }

 private:
  std::shared_ptr<allocator::Interface> inner_;
  base::Mutex mu_;
  std::set<int64_t> failing_ GUARDED_BY(mu_);
};

// Each case makes a load balancer that holds two ports, makes the release of one fail, and deletes
// the service. Swapping the failing port between cases shows that neither failure stops the other
// release.
TEST(ServiceDelete, APortThatCannotBeGivenBackIsReportedAndTheRestGoOn) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto services = storage::NewREST(hoard.options());
  ASSERT_TRUE(services.ok()) << services.status().ToString();
  auto endpoints = endpoint::storage::NewREST(hoard.options());
  ASSERT_TRUE(endpoints.ok()) << endpoints.status().ToString();
  auto ips = ipallocator::Range::NewCIDRRange(net::ParseCIDR("10.0.0.0/29")->net);
  ASSERT_TRUE(ips.ok()) << ips.status().ToString();
  // Filled in by the factory below, which captures it by reference. The allocator sees only the
  // Interface, while the test keeps the concrete type in order to call FailReleaseOf.
  std::shared_ptr<FailingReleases> bitmap;
  // Five ports are enough: the first case leaves one port held, and the second takes two more, so
  // at most three are in use at once.
  const net::PortRange range = net::ParsePortRangeOrDie("30000-30004");
  auto ports = portallocator::PortAllocator::NewPortAllocatorCustom(
      range, [&bitmap](int64_t max, const std::string& spec) -> base::Result<std::shared_ptr<allocator::Interface>> {
        bitmap = std::make_shared<FailingReleases>(allocator::NewAllocationMap(max, spec));
        return std::shared_ptr<allocator::Interface>(bitmap);
      });
  ASSERT_TRUE(ports.ok()) << ports.status().ToString();
  REST rest(services->Service, services->Service, *endpoints, *ips, *ports);
  const auto ctx = registrytest::NamespaceContext("ns");

  struct Case {
    const char* name;
    bool health_check_fails;  // else the node port's release fails
  };
  const Case cases[] = {{"lb-hc", true}, {"lb-np", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Service lb;
    lb.ObjectMeta.Name = c.name;
    lb.Spec.Type = "LoadBalancer";
    lb.Spec.SessionAffinity = "None";
    // "Local" on a LoadBalancer is what makes the create allocate a health-check node port besides
    // the ordinary one; the check on hc_port below relies on it.
    lb.Spec.ExternalTrafficPolicy = "Local";
    // The last 0 asks for no particular node port, so the allocator picks one and the test reads
    // it back from the created service.
    lb.Spec.Ports = {{"", "TCP", 80, api::IntOrString::FromInt(8080), 0}};
    auto [made, err] = rest.Create(ctx, runtime::MakeObject(lb), false);
    ASSERT_FALSE(err) << err.Text();
    const api::Service& svc = *made->As<api::Service>();
    const int64_t node_port = svc.Spec.Ports[0].NodePort;
    const int64_t hc_port = svc.Spec.HealthCheckNodePort;
    ASSERT_NE(hc_port, 0);
    // Exactly one of the service's two ports fails and the other must come free.
    const int64_t failing = c.health_check_fails ? hc_port : node_port;
    const int64_t freed = c.health_check_fails ? node_port : hc_port;
    // The bitmap counts from the start of the range: port 30003 with Base 30000 is offset 3.
    bitmap->FailReleaseOf(failing - range.Base);

    // Created after the service is made and before the delete, whose report is what the checks
    // below look for.
    base::testing::LogCapture log;
    auto del = rest.Delete(ctx, c.name, nullptr);
    // A failed release does not fail the delete. It shows only in the log and in the port that
    // stays allocated.
    ASSERT_FALSE(del.err) << del.err.Text();
    EXPECT_TRUE((*ports)->Has(failing));
    EXPECT_FALSE((*ports)->Has(freed));
    // The health-check port goes to the process error handlers, whose log
    // line names the place they were called from; a node port is logged.
    const std::string want = fmt::format("Error releasing service {} {} {}: the range record is unreachable", c.name,
                                         c.health_check_fails ? "health check node port" : "node port", failing);
    const auto lines = log.Lines();
    const bool reported = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // Both parts are needed: the source file the handler was called from, and the message
      // directly after the closing bracket of the log prefix.
      const bool handled = l.find("rest.cc:") != std::string::npos && l.find("] " + want) != std::string::npos;
      return c.health_check_fails ? handled : l.find(want) != std::string::npos;
    });
    EXPECT_TRUE(reported) << "want a line with: " << want;
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service
