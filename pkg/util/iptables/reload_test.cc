// The firewall listener against a private bus daemon on which the test
// plays the firewall daemon (and an impostor): reloads and restarts run
// the registered functions in order; other senders and a destroyed runner
// run nothing; without a bus the runner works as before.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/testing/temp_dir.h"
#include "pkg/util/dbus/dbus.h"
#include "pkg/util/dbus/testing/bus.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/iptables/iptables.h"

namespace unicorv::pkg::util::iptables {
namespace {

namespace dbt = ::unicorv::pkg::util::dbus::testing;

// What the reload functions saw, waited on with a deadline.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void Add(const std::string& s) {
    std::lock_guard l(mu);
    calls.push_back(s);
    cv.notify_all();
  }
  // Waits until `n` calls were seen and returns them all.
  std::vector<std::string> AtLeast(size_t n) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(120), [&] { return calls.size() >= n; })) {
      ADD_FAILURE() << "waited 120 s for " << n << " reload calls, saw " << calls.size();
    }
    return calls;
  }
};

std::unique_ptr<exec::FakeExec> Probes() {
  return std::make_unique<exec::FakeExec>(std::vector<exec::FakeExec::Script>{
      exec::FakeOutput("iptables v1.8.9"), exec::FakeOutput("iptables-restore v1.8.9"), exec::FakeOutput("")});
}

class FirewallReload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = dbt::PrivateBus::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    bus = std::move(*b);
    for (auto* p : {&firewall, &impostor}) {
      auto peer = dbt::Peer::Connect(bus->address());
      ASSERT_TRUE(peer.ok()) << peer.status().message();
      *p = std::move(*peer);
    }
    ex = Probes();
    runner = New(*ex, dbus::New({.system = bus->address()}), Protocol::kIPv4);
    runner->AddReloadFunc([this] { seen.Add("a"); });
    runner->AddReloadFunc([this] { seen.Add("b"); });
  }
  base::Status Reloaded(dbt::Peer& from) {
    return from.Emit(kFirewallDBusPath, kFirewallDBusName, "Reloaded");
  }

  std::unique_ptr<dbt::PrivateBus> bus;
  std::unique_ptr<dbt::Peer> firewall, impostor;
  std::unique_ptr<exec::FakeExec> ex;
  Seen seen;
  std::unique_ptr<Interface> runner;
};

TEST_F(FirewallReload, StartAndReloadRunTheFunctionsInOrder) {
  // The daemon coming on the bus is asked for its zone, then the rules
  // are written again.
  ASSERT_TRUE(firewall->Own(kFirewallDBusName).ok());
  EXPECT_EQ(seen.AtLeast(2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(firewall->Calls(), std::vector<std::string>{"org.fedoraproject.FirewallD1.getDefaultZone"});

  // A signal of the same name from a peer that does not own the daemon's
  // name is not the daemon's: it is matched away before the next reload.
  ASSERT_TRUE(Reloaded(*impostor).ok());
  ASSERT_TRUE(Reloaded(*firewall).ok());
  EXPECT_EQ(seen.AtLeast(4), (std::vector<std::string>{"a", "b", "a", "b"}));

  // Leaving the bus is no restart; coming back is.
  ASSERT_TRUE(firewall->Release(kFirewallDBusName).ok());
  ASSERT_TRUE(firewall->Own(kFirewallDBusName).ok());
  EXPECT_EQ(seen.AtLeast(6).size(), 6u);
  EXPECT_EQ(firewall->Calls().size(), 2u);

  // The runner's own commands still run.
  EXPECT_TRUE(runner->EnsureChain("nat", "X").ok());

  runner->Destroy();
  ASSERT_TRUE(Reloaded(*firewall).ok());
  runner.reset();
  EXPECT_EQ(seen.AtLeast(6).size(), 6u) << "nothing runs after Destroy";
}

TEST_F(FirewallReload, AReloadFunctionMayEndItsRunner) {
  // Whoever comes first takes the runner: the reload function, or the test's
  // end after a failed wait, which must not destroy it a second time.
  std::mutex take;
  auto taken = [&] {
    std::lock_guard l(take);
    return std::move(runner);
  };
  runner->AddReloadFunc([&] {
    taken().reset();
    seen.Add("ended");
  });
  ASSERT_TRUE(firewall->Own(kFirewallDBusName).ok());
  EXPECT_EQ(seen.AtLeast(3), (std::vector<std::string>{"a", "b", "ended"}));
  taken().reset();
}

TEST(FirewallReloadWithoutBus, TheRunnerWorksAsBefore) {
  base::testing::TempDir tmp;
  auto ex = Probes();
  auto r = New(*ex, dbus::New({.system = "unix:path=" + tmp.File("none")}), Protocol::kIPv4);
  r->AddReloadFunc([] { ADD_FAILURE() << "no reload without a bus"; });
  auto existed = r->EnsureChain("nat", "X");
  ASSERT_TRUE(existed.ok()) << existed.status().message();
  EXPECT_FALSE(*existed);
  r->Destroy();
}

}  // namespace
}  // namespace unicorv::pkg::util::iptables
