// The proxy's assembly over a fake iptables runner: the mode it picks, the
// clean-up of both modes' rules, the runner's address family, the failures
// that stop the assembly and where the API clients' configuration comes
// from. Nothing here touches the host's packet filter.
#include "cmd/corv-proxy/app/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "base/log.h"
#include "base/testing/held_port.h"
#include "base/testing/temp_dir.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/proxy/iptables/names.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/proxy/userspace/proxier.h"

namespace unicorv::cmd::corv_proxy::app {
namespace {

using namespace std::chrono_literals;
namespace ipt = ::unicorv::pkg::util::iptables;
using ::unicorv::pkg::proxy::testing::FakeIPTables;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::InitLogging();  // the lines the tests read go to standard error
    WriteKernelSetting();
  }
  // The kernel setting the iptables check reads.
  void WriteKernelSetting() {
    std::filesystem::create_directories(proc_sys_ + "/net/ipv4/conf/all");
    std::ofstream(proc_sys_ + "/net/ipv4/conf/all/route_localnet") << "0\n";
  }
  // The runner starts with both modes' rules in place.
  HostSettings Host() {
    HostSettings h;
    h.proc_sys = proc_sys_;
    h.iptables_runner = [this](ipt::Protocol p) {
      family_ = p;
      auto f = std::make_unique<FakeIPTables>();
      f->version = version_;
      f->fail_restore = fail_restore_;
      EXPECT_TRUE(pkg::proxy::userspace::IptablesInit(*f).ok());
      f->nat_chains = {pkg::proxy::iptables::kServicesChain};
      fake_ = f.get();
      return std::unique_ptr<ipt::Interface>(std::move(f));
    };
    h.in_cluster.root = tmp_.File("serviceaccount");
    h.in_cluster.getenv = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    return h;
  }
  // The launcher's settings, bound to loopback.
  static componentconfig::CorvProxyConfiguration Config() {
    componentconfig::CorvProxyConfiguration c;
    c.BindAddress = "127.0.0.1";
    c.Mode.Value = componentconfig::kProxyModeIPTables;
    c.IPTables.MasqueradeBit = 14;
    c.IPTables.SyncPeriod = componentconfig::Span(30s);
    c.IPTables.MinSyncPeriod = componentconfig::Span(5s);
    c.ConfigSyncPeriod = componentconfig::Span(900s);
    c.ClientConnection.QPS = 5;
    c.ClientConnection.Burst = 10;
    return c;
  }
  // An API server nobody serves: nothing here connects to it.
  std::string Master() const { return "http://127.0.0.1:" + std::to_string(api_.port()); }
  bool UserspaceRulesLeft() const { return !fake_->chains.empty() || !fake_->rules.empty(); }
  bool IPTablesRulesRemoved() const {
    for (const auto& r : fake_->restores) {
      if (Contains(r, std::string("-X ") + pkg::proxy::iptables::kServicesChain)) return true;
    }
    return false;
  }

  base::testing::TempDir tmp_{"proxy-server"};
  std::string proc_sys_ = tmp_.File("proc-sys");
  base::testing::HeldPort api_;
  std::map<std::string, std::string> env_;
  std::string version_ = "1.8.9";
  bool fail_restore_ = false;
  FakeIPTables* fake_ = nullptr;  // the server's runner, while the server lives
  std::optional<ipt::Protocol> family_;
};

// "userspace" is taken as it is; anything else asks whether iptables can
// be used (an unknown text with a warning, the text quoted and escaped) and
// falls to userspace when iptables is too old or the kernel setting cannot
// be read, the last reported to the process's error handlers.
TEST_F(ProxyServerTest, ProxyModeChoice) {
  struct Case {
    const char* name;
    std::string requested, version;
    bool kernel_setting;
    std::string mode;
    bool checked;       // the iptables version was asked
    std::string log;    // a line that says why
    std::string error;  // what the error handlers were given
  };
  const Case cases[] = {
      {"userspace needs no check", "userspace", "1.8.9", true, "userspace", false, "", ""},
      {"empty", "", "1.8.9", true, "iptables", true, "", ""},
      {"iptables", "iptables", "1.4.11", true, "iptables", true, "", ""},
      {"unknown text", "ipvs", "1.8.9", true, "iptables", true,
       "Flag proxy-mode=\"ipvs\" unknown, assuming iptables proxy", ""},
      {"unknown text with a quote and a line break", "ip\"v\ns", "1.8.9", true, "iptables", true,
       "Flag proxy-mode=\"ip\\\"v\\ns\" unknown, assuming iptables proxy", ""},
      {"old iptables", "iptables", "1.4.10", true, "userspace", true, "", ""},
      {"unknown text, old iptables", "ipvs", "1.4.10", true, "userspace", true, "Flag proxy-mode=\"ipvs\" unknown", ""},
      {"kernel setting unreadable", "iptables", "1.8.9", false, "userspace", true, "",
       "can't determine whether to use iptables proxy, using userspace proxier: "},
  };
  std::vector<std::string> reported;
  struct Reported {
    explicit Reported(std::vector<std::string>* to) : saved(machinery::util::runtime::ErrorHandlers()) {
      machinery::util::runtime::ErrorHandlers() = {
          [to](const base::Status& st, const machinery::util::runtime::SourceLocation&) {
            to->emplace_back(st.message());
          }};
    }
    ~Reported() { machinery::util::runtime::ErrorHandlers() = saved; }
    std::vector<machinery::util::runtime::ErrorHandler> saved;
  } capture(&reported);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    std::filesystem::remove_all(proc_sys_);
    if (c.kernel_setting) WriteKernelSetting();
    FakeIPTables runner;
    runner.version = c.version;
    ::testing::internal::CaptureStderr();
    std::string mode = GetProxyMode(c.requested, runner, proc_sys_);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(runner.version_calls > 0, c.checked);
    if (!c.log.empty()) EXPECT_TRUE(Contains(log, c.log)) << log;
    if (c.error.empty()) {
      EXPECT_TRUE(reported.empty()) << reported.front();
    } else {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_TRUE(reported[0].starts_with(c.error)) << reported[0];
    }
    // Every mode but userspace is the iptables check's answer alone.
    if (c.checked) {
      FakeIPTables again;
      again.version = c.version;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(TryIPTablesProxy(again, proc_sys_), c.mode);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_GT(again.version_calls, 0);
    }
  }
}

// Clean-up mode needs no API server: it removes both modes' rules, the
// second even when the first fails, and says when either failed.
TEST_F(ProxyServerTest, CleanupModeTearsDownBothModes) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "restore fails" : "all removed");
    fail_restore_ = fail;
    auto s = NewProxyServer(Config(), true, "", Host());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    ASSERT_TRUE(UserspaceRulesLeft());
    base::Status st = (*s)->Run({});
    EXPECT_FALSE(UserspaceRulesLeft());
    EXPECT_TRUE(IPTablesRulesRemoved());
    if (fail) {
      EXPECT_EQ(st.message(), "encountered an error while tearing down rules.");
    } else {
      EXPECT_TRUE(st.ok()) << st.ToString();
    }
  }
}

// The runner's family follows the bind address (IPv4 only for an IPv4
// address); the mode's proxier is built with the other mode's rules taken
// away, or the assembly stops with why.
TEST_F(ProxyServerTest, AssemblyPerConfiguration) {
  struct Case {
    const char* name;
    std::function<void(componentconfig::CorvProxyConfiguration&)> change;
    std::string version = "1.8.9";
    ipt::Protocol family = ipt::Protocol::kIPv4;
    std::string error;  // the text, or its start up to ": " and the cause; empty: an iptables-mode server
  };
  const Case cases[] = {
      {"IPv4 bind address", [](auto&) {}},
      {"empty bind address", [](auto& c) { c.BindAddress = ""; }, "1.8.9", ipt::Protocol::kIPv6},
      {"IPv6 bind address", [](auto& c) { c.BindAddress = "::1"; }, "1.8.9", ipt::Protocol::kIPv6},
      {"unparsable bind address", [](auto& c) { c.BindAddress = "node-a"; }, "1.8.9", ipt::Protocol::kIPv6},
      {"no masquerade bit", [](auto& c) { c.IPTables.MasqueradeBit.reset(); }, "1.8.9", ipt::Protocol::kIPv4,
       "unable to read IPTables MasqueradeBit from config"},
      {"userspace, bad port range",
       [](auto& c) {
         c.Mode.Value = componentconfig::kProxyModeUserspace;
         c.PortRange = "80";
       },
       "1.8.9", ipt::Protocol::kIPv4, "couldn't parse port range \"80\": "},
      // The userspace proxier reads its port range first.
      {"old iptables builds userspace", [](auto& c) { c.PortRange = "1-x"; }, "1.4.10", ipt::Protocol::kIPv4,
       "couldn't parse port range \"1-x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config();
    c.change(config);
    version_ = c.version;
    family_.reset();
    auto s = NewProxyServer(config, false, Master(), Host());
    EXPECT_EQ(family_, c.family);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.status().message().substr(0, c.error.size()), c.error) << s.status().message();
      if (c.error.ends_with(": ")) {
        EXPECT_GT(s.status().message().size(), c.error.size()) << "the cause follows";
      } else {
        EXPECT_EQ(s.status().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    EXPECT_EQ((*s)->ProxyMode(), "iptables");
    EXPECT_FALSE(UserspaceRulesLeft());
    EXPECT_FALSE(IPTablesRulesRemoved());
  }
}

// Without a file or a server address the clients come from the loading
// rules, with the in-cluster configuration tried only when they give
// nothing; one warning says so.
TEST_F(ProxyServerTest, ClientsWithoutFileOrServer) {
  const std::string warning =
      "Neither --corvconfig nor --master was specified. Using default API client. This might not work.";
  std::filesystem::create_directories(tmp_.File("serviceaccount"));
  std::ofstream(tmp_.File("serviceaccount/token")) << "t0ken\n";
  struct Case {
    const char* name;
    std::string file;
    bool in_cluster;
    bool built;
    size_t warnings;
  };
  const Case cases[] = {
      {"nothing usable", "", false, false, 1},
      {"in-cluster only", "", true, true, 1},
      // An explicit file that is missing is an error, whatever else there is.
      {"missing file", tmp_.File("no-such-config"), true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    if (c.in_cluster) env_ = {{"CORVANE_SERVICE_HOST", "127.0.0.1"}, {"CORVANE_SERVICE_PORT", std::to_string(api_.port())}};
    auto config = Config();
    config.ClientConnection.CorvConfigFile = c.file;
    ::testing::internal::CaptureStderr();
    auto s = NewProxyServer(config, false, "", Host());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.ok(), c.built) << (s.ok() ? "built" : s.status().ToString());
    EXPECT_EQ(Count(log, warning), c.warnings) << log;
    // The clients alone, as the server builds them: both or neither.
    ::testing::internal::CaptureStderr();
    auto clients = CreateClients(config.ClientConnection, "", Host().in_cluster);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(clients.ok(), c.built);
    if (clients.ok()) EXPECT_TRUE(clients->internal && clients->events);
    EXPECT_EQ(Count(log, warning), c.warnings) << log;
    EXPECT_FALSE(Contains(log, "inClusterConfig")) << log;
  }
}


// A resource container moves the process into that cgroup in every listed
// hierarchy before the proxy runs; one that cannot be made is a warning
// naming it, and the proxy runs on.
TEST_F(ProxyServerTest, ResourceContainerMovesTheProcess) {
  const std::string cgroups = tmp_.File("cgroups");
  std::filesystem::create_directories(cgroups);
  struct Case {
    const char* name;
    std::string mountinfo;  // the listed hierarchies
    bool moved;
  };
  const Case cases[] = {
      {"one hierarchy", "30 25 0:26 / " + cgroups + " rw - cgroup2 cgroup2 rw\n", true},
      {"none listed", "32 25 0:28 / /proc rw - proc proc rw\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cgroups + "/corv-proxy");
    HostSettings host = Host();
    host.mountinfo = tmp_.File("mountinfo");
    std::ofstream(host.mountinfo) << c.mountinfo;
    auto config = Config();
    config.ResourceContainer = "/corv-proxy";
    auto s = NewProxyServer(config, false, Master(), host);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    std::stop_source stop;
    stop.request_stop();  // runs the start-up steps, then its loop ends at once
    ::testing::internal::CaptureStderr();
    base::Status st = (*s)->Run(stop.get_token());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st.ok()) << st.ToString();
    std::ifstream procs(cgroups + "/corv-proxy/cgroup.procs");
    std::stringstream got;
    got << procs.rdbuf();
    EXPECT_EQ(got.str(), c.moved ? std::to_string(::getpid()) : "");
    EXPECT_EQ(Contains(log, "Failed to start in resource-only container \"/corv-proxy\": "), !c.moved) << log;
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_proxy::app
