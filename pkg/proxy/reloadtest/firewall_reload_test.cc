// A host firewall reload drops every rule of the node; once the daemon
// says so on the bus, the agent's marking chains, the host ports' chains
// and the proxy's service chains are all back, in a namespace of the
// test's own (the root namespace is compared before and after).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/nodebed/bed.h"
#include "base/testing/nodebed/command.h"
#include "base/testing/nodebed/host_snapshot.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "pkg/corvlet/network/hostport/hostport.h"
#include "pkg/proxy/iptables/proxier.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/util/dbus/dbus.h"
#include "pkg/util/dbus/testing/bus.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/iptables/iptables.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::pkg {
namespace {

namespace nb = ::unicorv::base::testing::nodebed;
namespace ipt = ::unicorv::pkg::util::iptables;
namespace hp = ::unicorv::pkg::corvlet::network::hostport;

std::string Nat(ipt::Interface& r) {
  std::string out;
  EXPECT_TRUE(r.SaveInto("nat", &out).ok());
  return out;
}

bool HasAll(const std::string& nat, const std::vector<std::string>& want) {
  for (const auto& w : want) {
    if (nat.find(w) == std::string::npos) return false;
  }
  return true;
}

TEST(FirewallReloadInANamespace, EveryChainComesBack) {
  auto before = nb::TakeHostSnapshot();
  ASSERT_TRUE(before.ok()) << before.status().message();
  {
    auto ns = nb::NetNs::Make();
    ASSERT_TRUE(ns.ok()) << ns.status().message();
    auto in = (*ns)->Enter();
    ASSERT_TRUE(in.ok()) << in.status().message();
    auto bus = util::dbus::testing::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.status().message();
    auto firewall = util::dbus::testing::Peer::Connect((*bus)->address());
    ASSERT_TRUE(firewall.ok()) << firewall.status().message();

    // Threads started from here on are in the namespace (the runner's
    // listener and the proxy's sync loop among them).
    auto ex = util::exec::New();
    auto sys = util::sysctl::New("/proc/sys");
    auto runner = ipt::New(*ex, util::dbus::New({.system = (*bus)->address()}), ipt::Protocol::kIPv4);
    runner->AddReloadFunc([&] {
      if (auto st = corvlet::netutil::SyncNetworkUtil(*runner, 14, 15); !st.ok()) ADD_FAILURE() << st.message();
    });
    ASSERT_TRUE(corvlet::netutil::SyncNetworkUtil(*runner, 14, 15).ok());
    auto ports = hp::NewHostportManager(*runner);
    const std::string veth = (*ns)->info().veth_address;
    hp::PodPortMapping web{"default", "web", {{"http", 18080, 80, "TCP", ""}}, false, "10.1.0.5"};
    ASSERT_TRUE(ports->Add("sandbox1", &web, "cbr0").ok());

    proxy::iptables::ProxierConfig c;
    c.iptables = runner.get();
    c.sysctl = sys.get();
    c.exec = ex.get();
    c.sync_period = std::chrono::hours(1);  // only the reload brings the rules back
    c.min_sync_period = std::chrono::milliseconds(0);
    c.hostname = "reloadtest";
    c.node_ip = veth;
    auto p = proxy::iptables::Proxier::New(std::move(c));
    ASSERT_TRUE(p.ok()) << p.status().message();
    auto& proxier = **p;
    runner->AddReloadFunc([&proxier] { proxier.Sync(); });
    proxier.OnServiceAdd(proxy::testing::MakeService("e2e", "web", "10.96.7.7", {{"", "TCP", 80, 0}}));
    proxier.OnEndpointsAdd(proxy::testing::MakeEndpoints("e2e", "web", "", 8080, {"10.1.0.5"}));
    proxier.OnServiceSynced();
    proxier.OnEndpointsSynced();
    proxier.SyncProxyRules();

    const std::vector<std::string> want = {
        "-A CORV-SERVICES -d 10.96.7.7/32",           // the proxy's
        "--dport 18080 -j CORV-HP-",                   // the host port's
        "-A CORV-POSTROUTING -m comment",              // the agent's
        "-A CORV-MARK-MASQ -j MARK --set-xmark"};
    ASSERT_TRUE(HasAll(Nat(*runner), want)) << Nat(*runner);

    // What a firewall daemon's reload leaves: empty tables.
    for (const char* table : {"nat", "filter"}) {
      for (const char* op : {"-F", "-X"}) {
        auto r = nb::RunCommand({"iptables", "-w", "-t", table, op});
        ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.status().message());
      }
    }
    ASSERT_FALSE(HasAll(Nat(*runner), {"CORV-"})) << Nat(*runner);

    std::stop_source stop;
    std::thread loop([&] { proxier.SyncLoop(stop.get_token()); });
    ASSERT_TRUE((*firewall)->Own(ipt::kFirewallDBusName).ok());
    ASSERT_TRUE((*firewall)->Emit(ipt::kFirewallDBusPath, ipt::kFirewallDBusName, "Reloaded").ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string nat = Nat(*runner);
    while (!HasAll(nat, want) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      nat = Nat(*runner);
    }
    EXPECT_TRUE(HasAll(nat, want)) << "waited 60 s for the chains after the reload:\n" << nat;
    runner->Destroy();
    stop.request_stop();
    loop.join();
  }
  auto after = nb::TakeHostSnapshot();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before) << "the root namespace changed";
}

}  // namespace
}  // namespace unicorv::pkg
