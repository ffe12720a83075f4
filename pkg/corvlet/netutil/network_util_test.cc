#include "pkg/corvlet/netutil/network_util.h"

#include <gtest/gtest.h>

#include "base/testing/nodebed/bed.h"
#include "pkg/corvlet/network/testing/fake_plugin.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::corvlet::netutil {
namespace {

namespace ipt = ::unicorv::pkg::util::iptables;

// Records every chain and rule asked for, in order ("-N table chain",
// "-A|-I table chain words..."), and fails creating the chain `fail`;
// everything else as the fake does.
class Recorder final : public ipt::Interface {
 public:
  explicit Recorder(std::string fail = "") : chain_(std::move(fail)) {}
  void AddReloadFunc(std::function<void()>) override {}
  base::Status DeleteChain(const ipt::Table& t, const ipt::Chain& c) override { return f.DeleteChain(t, c); }
  base::Status DeleteRule(const ipt::Table& t, const ipt::Chain& c, const std::vector<std::string>& a) override {
    return f.DeleteRule(t, c, a);
  }
  void Destroy() override {}
  base::Result<bool> EnsureChain(const ipt::Table& t, const ipt::Chain& c) override {
    calls.push_back("-N " + t + " " + c);
    if (c == chain_) return base::UnknownError("no room");
    return f.EnsureChain(t, c);
  }
  base::Result<bool> EnsureRule(ipt::RulePosition p, const ipt::Table& t, const ipt::Chain& c,
                                const std::vector<std::string>& a) override {
    std::string call = (p == ipt::RulePosition::kAppend ? "-A " : "-I ") + t + " " + c;
    for (const auto& w : a) call += " " + w;
    calls.push_back(call);
    return f.EnsureRule(p, t, c, a);
  }
  base::Status FlushChain(const ipt::Table& t, const ipt::Chain& c) override { return f.FlushChain(t, c); }
  base::Result<std::string> GetVersion() override { return f.GetVersion(); }
  bool IsIpv6() const override { return false; }
  base::Status Restore(const ipt::Table& t, std::string_view d, ipt::FlushFlag x, ipt::RestoreCountersFlag y) override {
    return f.Restore(t, d, x, y);
  }
  base::Status RestoreAll(std::string_view d, ipt::FlushFlag x, ipt::RestoreCountersFlag y) override {
    return f.RestoreAll(d, x, y);
  }
  base::Status SaveInto(const ipt::Table& t, std::string* out) override { return f.SaveInto(t, out); }
  proxy::testing::FakeIPTables f;
  std::vector<std::string> calls;

 private:
  std::string chain_;
};

TEST(SyncNetworkUtilTest, BadBitsChangeNothingAndAFailureEndsThePass) {
  for (auto [masq, drop] : {std::pair{14, 14}, std::pair{32, 15}, std::pair{14, -1}}) {
    proxy::testing::FakeIPTables f;
    EXPECT_FALSE(SyncNetworkUtil(f, masq, drop).ok());
    EXPECT_TRUE(f.chains.empty() && f.rules.empty());
  }
  Recorder fc(kFirewallChain);
  EXPECT_EQ(SyncNetworkUtil(fc, 14, 15).message(), "Failed to ensure that filter chain CORV-FIREWALL exists: no room");
  EXPECT_EQ(fc.f.chains, (std::set<std::string>{"nat CORV-MARK-DROP"}));
  ASSERT_EQ(fc.f.rules.size(), 1u);
  EXPECT_NE(fc.f.rules[0].find("0x00008000/0x00008000"), std::string::npos) << fc.f.rules[0];
}

// The chains and rules of a pass, in their order, with their exact words;
// a second pass asks for the same and the fake adds nothing.
TEST(SyncNetworkUtilTest, APassEnsuresTheMarkingChainsAndRulesInOrder) {
  const std::vector<std::string> want = {
      "-N nat CORV-MARK-DROP",
      "-A nat CORV-MARK-DROP -j MARK --set-xmark 0x00008000/0x00008000",
      "-N filter CORV-FIREWALL",
      "-A filter CORV-FIREWALL -m comment --comment corvane firewall for dropping marked packets -m mark --mark "
      "0x00008000/0x00008000 -j DROP",
      "-I filter OUTPUT -j CORV-FIREWALL",
      "-I filter INPUT -j CORV-FIREWALL",
      "-N nat CORV-MARK-MASQ",
      "-N nat CORV-POSTROUTING",
      "-A nat CORV-MARK-MASQ -j MARK --set-xmark 0x00004000/0x00004000",
      "-I nat POSTROUTING -m comment --comment corvane postrouting rules -j CORV-POSTROUTING",
      "-A nat CORV-POSTROUTING -m comment --comment corvane service traffic requiring SNAT -m mark --mark "
      "0x00004000/0x00004000 -j MASQUERADE",
  };
  Recorder r;
  ASSERT_TRUE(SyncNetworkUtil(r, 14, 15).ok());
  EXPECT_EQ(r.calls, want);
  // Other bits give other marks in the same places.
  Recorder other;
  ASSERT_TRUE(SyncNetworkUtil(other, 0, 31).ok());
  EXPECT_EQ(other.calls[1], "-A nat CORV-MARK-DROP -j MARK --set-xmark 0x80000000/0x80000000");
  EXPECT_EQ(other.calls[8], "-A nat CORV-MARK-MASQ -j MARK --set-xmark 0x00000001/0x00000001");
  const size_t rules = r.f.rules.size();
  ASSERT_TRUE(SyncNetworkUtil(r, 14, 15).ok());
  EXPECT_EQ(r.f.rules.size(), rules);
}

// The real iptables in a namespace of the test's own: a second pass adds
// nothing, and the marks are the bits'.
TEST(SyncNetworkUtilTest, RealRulesInANamespace) {
  auto ns = base::testing::nodebed::NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  auto in = (*ns)->Enter();
  ASSERT_TRUE(in.ok());
  auto ex = util::exec::New();
  auto i = ipt::New(*ex, ipt::Protocol::kIPv4);
  ASSERT_TRUE(SyncNetworkUtil(*i, 14, 15).ok());
  auto save = [&] {
    std::string out;
    for (const char* t : {"nat", "filter"}) EXPECT_TRUE(i->SaveInto(t, &out).ok());
    std::string rules;
    for (size_t p = 0; p < out.size();) {
      size_t nl = out.find('\n', p);
      std::string line = out.substr(p, nl - p);
      if (line.starts_with("-A")) rules += line + "\n";
      p = nl == std::string::npos ? out.size() : nl + 1;
    }
    return rules;
  };
  std::string first = save();
  ASSERT_TRUE(SyncNetworkUtil(*i, 14, 15).ok());
  EXPECT_EQ(save(), first);
  EXPECT_NE(first.find("-A CORV-MARK-MASQ -j MARK --set-xmark 0x4000/0x4000"), std::string::npos) << first;
  EXPECT_NE(first.find("-A CORV-POSTROUTING -m comment --comment \"corvane service traffic requiring SNAT\" -m mark "
                       "--mark 0x4000/0x4000 -j MASQUERADE"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("-A INPUT -j CORV-FIREWALL"), std::string::npos) << first;
  EXPECT_NE(first.find("--mark 0x8000/0x8000 -j DROP"), std::string::npos) << first;
}

using Plugin = network::testing::FakeNetworkPlugin;

TEST(UpdatePodCIDRTest, SameRangeDoesNothingAndARefusalKeepsTheOld) {
  Plugin p;
  std::string current = "10.1.0.0/24";
  int calls = 0;
  base::Status answer = base::OkStatus();
  auto runtime = [&](const std::string&) {
    ++calls;
    return answer;
  };
  UpdatePodCIDR(&current, "10.1.0.0/24", &p, runtime);
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(calls, 0);
  answer = base::UnknownError("busy");
  UpdatePodCIDR(&current, "10.2.0.0/24", &p, runtime);
  EXPECT_EQ(current, "10.1.0.0/24");
  answer = base::OkStatus();
  UpdatePodCIDR(&current, "10.2.0.0/24", nullptr, runtime);
  EXPECT_EQ(current, "10.2.0.0/24");
  EXPECT_EQ(p.events, std::vector<std::string>{"pod-cidr-change=pod-cidr:10.2.0.0/24"});
  EXPECT_EQ(calls, 2);

  EXPECT_TRUE(ShapingEnabled(nullptr));
  EXPECT_TRUE(ShapingEnabled(&p));
  p.capabilities = {network::kShapingCapability};
  EXPECT_FALSE(ShapingEnabled(&p));
}

TEST(CleanupBandwidthLimitsTest, KeepsOnlyRunningLimitedPods) {
  auto pod = [](std::string name, std::string ip, std::string phase, bool limited) {
    api::v1::Pod p;
    p.ObjectMeta.Name = name;
    if (limited) p.ObjectMeta.Annotations["corvane.internal/ingress-bandwidth"] = "10M";
    p.Status.PodIP = ip;
    p.Status.Phase = phase;
    return p;
  };
  std::vector<api::v1::Pod> pods = {pod("run", "10.1.0.5", "Running", true), pod("done", "10.1.0.6", "Succeeded", true),
                                    pod("free", "10.1.0.8", "Running", false)};
  // tc lists 10.1.0.5, .6 and .7 (no pod); the two stale ones are reset.
  const std::string filters =
      "filter parent 1: protocol ip pref 1 u32 chain 0 fh 800::800 order 2048 key ht 800 bkt 0 *flowid 1:1 \n"
      "  match 0a010005/ffffffff at 16\n"
      "filter parent 1: protocol ip pref 1 u32 chain 0 fh 800::801 order 2049 key ht 800 bkt 0 *flowid 1:2 \n"
      "  match 0a010006/ffffffff at 16\n"
      "filter parent 1: protocol ip pref 1 u32 chain 0 fh 800::802 order 2050 key ht 800 bkt 0 *flowid 1:3 \n"
      "  match 0a010007/ffffffff at 16\n";
  using util::exec::FakeOutput;
  auto ex = std::make_shared<util::exec::FakeExec>(std::vector<util::exec::FakeExec::Script>{
      FakeOutput(filters), FakeOutput(filters), FakeOutput(""), FakeOutput(""), FakeOutput(filters), FakeOutput(""),
      FakeOutput("")});
  auto shaper = util::bandwidth::NewTCShaper("cbr0", ex);
  auto st = CleanupBandwidthLimits(shaper.get(), pods, [](const api::v1::Pod& p) -> base::Result<api::v1::PodStatus> {
    return p.Status;
  });
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<std::string> deleted;
  for (const auto& c : ex->calls()) {
    if (c.args[1] == "del") deleted.push_back(c.args[0] + " " + c.args.back());
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"filter u32", "class 1:2", "filter u32", "class 1:3"}));
  EXPECT_TRUE(CleanupBandwidthLimits(nullptr, pods, {}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::netutil
