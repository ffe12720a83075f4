#include "pkg/corvlet/netutil/util_chains.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/testing/nodebed/bed.h"
#include "base/testing/temp_dir.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::netutil {
namespace {

using namespace std::chrono_literals;

// The outcomes of the loop's passes, waited on with a deadline.
class Passes {
 public:
  std::function<void(const base::Status&)> Hook() {
    return [this](const base::Status& st) {
      std::lock_guard l(mu_);
      seen_.push_back(st);
      cv_.notify_all();
    };
  }
  // All outcomes once there are more than `n`; empty after the deadline.
  std::vector<base::Status> MoreThan(size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 60s, [&] { return seen_.size() > n; })) return {};
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Status> seen_;
};

// A stand-in for the packet-filter programs that only notes how it was
// called and fails everything but the version probe.
std::string RecordingProgram(const base::testing::TempDir& d) {
  std::string path = d.File("iptables");
  std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << d.File("calls") << "\n"
                      << "case \"$*\" in --version) echo 'iptables v1.8.9 (legacy)'; exit 0;; esac\nexit 2\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

UtilChainsOptions Options(const base::testing::TempDir& d, Passes& p) {
  UtilChainsOptions o;
  o.host.XtablesLock = d.File("xtables.lock");
  o.period = 20ms;
  o.passed = p.Hook();
  return o;
}

// Every "-A" line of the nat and filter tables, sorted, as the namespace's
// own iptables-save prints them.
std::vector<std::string> SavedRules(const base::testing::nodebed::NetNs& ns) {
  auto in = ns.Enter();
  EXPECT_TRUE(in.ok());
  auto ex = util::exec::New();
  std::vector<std::string> rules;
  for (const char* table : {"nat", "filter"}) {
    auto out = ex->Command("iptables-save", {"-t", table})->CombinedOutput();
    EXPECT_TRUE(out.err.ok()) << out.bytes;
    std::istringstream lines(out.bytes);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("-A ")) rules.push_back(line);
    }
  }
  std::sort(rules.begin(), rules.end());
  return rules;
}

// The real programs in a namespace of the test's own: the loop's passes
// make the chains and rules there, and a later pass puts back what was
// taken away.
TEST(UtilChainsLoopTest, KeepsTheChainsInTheNamespaceItIsPointedAt) {
  auto ns = base::testing::nodebed::NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  base::testing::TempDir d("util-chains");
  Passes passes;
  UtilChainsOptions o = Options(d, passes);
  o.host.Netns = (*ns)->path();
  std::stop_source stop;
  std::jthread loop = StartUtilChainsLoop(o, stop.get_token());
  auto first = passes.MoreThan(0);
  ASSERT_FALSE(first.empty()) << "no pass of the loop within 60 s";
  ASSERT_TRUE(first[0].ok()) << first[0].message();
  const std::vector<std::string> want = {
      "-A CORV-FIREWALL -m comment --comment \"corvane firewall for dropping marked packets\" -m mark --mark "
      "0x8000/0x8000 -j DROP",
      "-A CORV-MARK-DROP -j MARK --set-xmark 0x8000/0x8000",
      "-A CORV-MARK-MASQ -j MARK --set-xmark 0x4000/0x4000",
      "-A CORV-POSTROUTING -m comment --comment \"corvane service traffic requiring SNAT\" -m mark --mark "
      "0x4000/0x4000 -j MASQUERADE",
      "-A INPUT -j CORV-FIREWALL",
      "-A OUTPUT -j CORV-FIREWALL",
      "-A POSTROUTING -m comment --comment \"corvane postrouting rules\" -j CORV-POSTROUTING",
  };
  EXPECT_EQ(SavedRules(**ns), want);

  size_t before = 0;
  {
    auto in = (*ns)->Enter();
    ASSERT_TRUE(in.ok());
    auto ex = util::exec::New();
    for (std::vector<std::string> args : {std::vector<std::string>{"-w", "-t", "nat", "-F", "CORV-POSTROUTING"},
                                          {"-w", "-t", "filter", "-D", "INPUT", "-j", "CORV-FIREWALL"}}) {
      auto out = ex->Command("iptables", args)->CombinedOutput();
      ASSERT_TRUE(out.err.ok()) << out.bytes;
    }
    before = passes.MoreThan(0).size();
  }
  // The pass under way may have run before the removal: the one after it
  // surely started later.
  auto later = passes.MoreThan(before + 1);
  ASSERT_FALSE(later.empty()) << "no second pass of the loop within 60 s";
  EXPECT_TRUE(later.back().ok()) << later.back().message();
  EXPECT_EQ(SavedRules(**ns), want);
  stop.request_stop();
}

// The programs are the settings' (never the host's iptables), and a
// namespace that cannot be entered means no pass at all, not one in the
// agent's own namespace.
TEST(UtilChainsLoopTest, RunsTheSettingsProgramsAndNothingOutsideItsNamespace) {
  base::testing::TempDir d("util-chains");
  {
    Passes passes;
    UtilChainsOptions o = Options(d, passes);
    o.host.Iptables = o.host.IptablesSave = o.host.IptablesRestore = RecordingProgram(d);
    std::jthread loop = StartUtilChainsLoop(o, std::stop_token());
    auto got = passes.MoreThan(0);
    ASSERT_FALSE(got.empty()) << "no pass of the loop within 60 s";
    EXPECT_FALSE(got[0].ok());
    std::string calls = ReadFile(d.File("calls"));
    EXPECT_NE(calls.find(o.host.Iptables + " --version"), std::string::npos) << calls;
    EXPECT_NE(calls.find("CORV-MARK-DROP"), std::string::npos) << calls;
  }
  ::unlink(d.File("calls").c_str());
  Passes passes;
  UtilChainsOptions o = Options(d, passes);
  o.host.Iptables = o.host.IptablesSave = o.host.IptablesRestore = RecordingProgram(d);
  o.host.Netns = d.File("no-such-namespace");
  std::jthread loop = StartUtilChainsLoop(o, std::stop_token());
  auto got = passes.MoreThan(2);
  ASSERT_FALSE(got.empty()) << "no three passes of the loop within 60 s";
  for (const auto& st : got) EXPECT_NE(st.message().find("no-such-namespace"), std::string::npos) << st.message();
  EXPECT_EQ(ReadFile(d.File("calls")), "");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::netutil
