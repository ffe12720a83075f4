/*
 * Exercises plug-in selection, the no-op plug-in, the address lookup, the per-pod locks, the
 * status record's JSON and the Host defaults. Commands go to a FakeExec that plays back scripted
 * outputs in order and records each call, so a test's scripts must follow the order in which the
 * code under test runs its commands. Kernel settings and the interface tree are temporary
 * directories handed in through NoopOptions, which lets a test read back what was written. Named
 * stands in for a real plug-in where selection or locking is the subject, and small Host
 * subclasses supply namespaces.
 */
#include "pkg/corvlet/network/plugins.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "machinery/reflect/json.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::corvlet::network {
namespace {

using util::exec::FakeCall;
using util::exec::FakeExec;
using util::exec::FakeOutput;

// Plug-in whose Init result is fixed at construction and whose set-up can be replaced per test.
// Init calls are counted so that a test can tell which of two plug-ins with equal names was
// initialised.
class Named : public NetworkPlugin {
 public:
  Named(std::string name, base::Status init = base::OkStatus()) : name_(std::move(name)), init_(std::move(init)) {}
  base::Status Init(Host*, const std::string&, const std::string&, int) override {
    ++inits;
    return init_;
  }
  void Event(const std::string&, const std::map<std::string, std::string>&) override {}
  std::string Name() const override { return name_; }
  std::set<int> Capabilities() const override { return {}; }
  base::Status SetUpPod(const std::string&, const std::string&, const ContainerID&,
                        const std::map<std::string, std::string>&) override {
    // Without a hook a set-up succeeds; the locking test installs one that blocks.
    return setup ? setup() : base::OkStatus();
  }
  base::Status TearDownPod(const std::string&, const std::string&, const ContainerID&) override {
    // The fixed failure gives the manager an error to wrap with its own text.
    return base::UnknownError("boom");
  }
  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                                     const ContainerID&) override {
    return std::optional<PodNetworkStatus>();
  }
  base::Status Status() override { return base::OkStatus(); }

  int inits = 0;
  std::function<base::Status()> setup;

 private:
  std::string name_;
  base::Status init_;
};

// A /proc/sys of the test's own holding bridge-nf-call-iptables.
struct SysctlRoot {
  // The directories must exist first, because ofstream does not create them. The temporary stream
  // closes at the end of its statement, so the value is on disk before the constructor returns.
  SysctlRoot(const std::string& value) {
    std::filesystem::create_directories(root + "/net/bridge");
    std::ofstream(root + "/net/bridge/bridge-nf-call-iptables") << value;
  }
  // Returns the file byte for byte, a trailing newline included, so "1" and "1\n" compare as
  // different.
  std::string Value() const {
    std::ifstream f(root + "/net/bridge/bridge-nf-call-iptables");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Must stay declared before root: members are initialised in declaration order, and root is
  // taken from dir.path().
  base::testing::TempDir dir{"netplugins"};
  std::string root = dir.path();
};

// The list holds a duplicate, an invalid name and a plug-in whose Init fails, so each selection
// shows which of these problems reach its status.
TEST(InitNetworkPluginTest, SelectionAndItsCollectedErrors) {
  auto a = std::make_shared<Named>("corvane.internal/a");
  auto a2 = std::make_shared<Named>("corvane.internal/a");
  auto bad = std::make_shared<Named>("Not A Name!");
  auto failing = std::make_shared<Named>("corvane.internal/f", base::UnknownError("no bridge"));
  std::vector<std::shared_ptr<NetworkPlugin>> list = {a, a2, bad, failing};
  auto sysctl = SysctlRoot("1");
  // One scripted output is enough, since modprobe is the one command the no-op plug-in's Init
  // runs.
  NoopOptions noop{std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput("")}), util::sysctl::New(sysctl.root)};

  // An empty name: the no-op plug-in, whatever the list holds.
  auto empty = InitNetworkPlugin(list, "", nullptr, "", "", 0, noop);
  ASSERT_TRUE(empty.status.ok()) << empty.status.message();
  EXPECT_EQ(empty.plugin->Name(), kNoopPluginName);

  // The first of the two equal names wins and is initialised once; the second is left alone. The
  // usable plug-in still comes back beside an error, which lists the duplicate and then the bad
  // name, in list order. The failing plug-in adds nothing because it was not chosen.
  auto dup = InitNetworkPlugin(list, "corvane.internal/a", nullptr, "", "", 0);
  EXPECT_EQ(dup.plugin.get(), a.get());
  EXPECT_EQ(a->inits, 1);
  EXPECT_EQ(a2->inits, 0);
  EXPECT_EQ(dup.status.message(),
            "[network plugin \"corvane.internal/a\" was registered more than once, network plugin has invalid name: "
            "\"Not A Name!\": name part must consist of alphanumeric characters, '-', '_' or '.', and must "
            "start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used "
            "for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')]");

  // An invalid name cannot be selected even by asking for exactly that text. The message is
  // searched rather than compared whole, as the list's other errors come with it.
  auto invalid = InitNetworkPlugin(list, "Not A Name!", nullptr, "", "", 0);
  EXPECT_EQ(invalid.plugin, nullptr);
  EXPECT_NE(invalid.status.message().find("Network plugin \"Not A Name!\" not found."), std::string::npos);

  // A failed Init still returns the plug-in, so callers have to test the status and not the
  // pointer. A lone error stands without the brackets seen above.
  auto init = InitNetworkPlugin({failing}, "corvane.internal/f", nullptr, "", "", 0);
  EXPECT_EQ(init.plugin.get(), failing.get());
  EXPECT_EQ(init.status.message(), "Network plugin \"corvane.internal/f\" failed init: no bridge");
}

TEST(NoopNetworkPluginTest, LoadsBridgeNetfilterAndSetsCallIptables) {
  // Starting from 0 with a newline shows that the file is replaced: the final content is exactly
  // "1", with nothing left of the old text.
  SysctlRoot sysctl("0\n");
  auto exec = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput("")});
  auto p = NewNoopNetworkPlugin({exec, util::sysctl::New(sysctl.root), "/test/modprobe"});
  ASSERT_TRUE(p->Init(nullptr, "", "", 0).ok());
  ASSERT_EQ(exec->calls().size(), 1u);
  EXPECT_EQ(exec->calls()[0].name, "/test/modprobe");
  EXPECT_EQ(exec->calls()[0].args, std::vector<std::string>{"br-netfilter"});
  EXPECT_EQ(sysctl.Value(), "1");

  // No module and no tunable (no bridge support): warnings only.
  auto failing = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput("modprobe: FATAL: Module br_netfilter not found", 1)});
  // Both steps fail here, the module load with exit status 1 and the sysctl for want of its
  // directory, yet Init has to succeed.
  auto q = NewNoopNetworkPlugin({failing, util::sysctl::New("/nonexistent")});
  EXPECT_TRUE(q->Init(nullptr, "", "", 0).ok());
  // The single call shows that the load was attempted and not skipped.
  EXPECT_EQ(failing->calls().size(), 1u);
  EXPECT_FALSE(q->GetPodNetworkStatus("ns", "n", {}).value().has_value());
}

// The engine's own network in hairpin-veth mode: each set-up switches on
// hairpin for the bridge port of the sandbox's eth0 (found by ethtool in
// its namespace); in the other modes nothing runs. A failure to reach the
// sandbox is only a warning: the pod still starts.
TEST(NoopNetworkPluginTest, HairpinVethTurnsOnTheSandboxsBridgePort) {
  // Knows every sandbox but "gone", whose namespace lookup fails before any command can be run
  // inside it.
  struct NetNSHost : Host {
    base::Result<std::string> GetNetNS(const std::string& id) override {
      if (id == "gone") return base::NotFound("no such container: gone");
      return "/proc/9/ns/net";
    }
    base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string&) override {
      return std::vector<PortMapping>{};
    }
    container::Runtime* GetRuntime() override { return nullptr; }
    bool SupportsLegacyFeatures() override { return false; }
  } host;
  struct Case {
    std::string mode, sandbox;
    bool written;
  };
  // Only the first row has both the right mode and a reachable sandbox, so it alone expects a
  // write.
  const Case cases[] = {
      {"hairpin-veth", "sb1", true}, {"hairpin-veth", "gone", false},
      {"promiscuous-bridge", "sb1", false}, {"none", "sb1", false}};
  for (const auto& c : cases) {
    SysctlRoot sysctl("1");
    base::testing::TempDir sys("noop-sys-net");
    // Index 1, the peer ethtool reports, is "lo" in the test's own tree too.
    std::filesystem::create_directories(sys.path() + "/lo/brport");
    std::ofstream(sys.path() + "/lo/ifindex") << "1\n";
    // The first output answers modprobe during Init, the second the ethtool query during set-up.
    // Rows that stop earlier leave the second unused.
    auto exec = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{
        FakeOutput(""), FakeOutput("NIC statistics:\n     peer_ifindex: 1\n")});
    auto p = NewNoopNetworkPlugin({exec, util::sysctl::New(sysctl.root), "modprobe", sys.path()});
    ASSERT_TRUE(p->Init(&host, c.mode, "", 0).ok());
    EXPECT_TRUE(p->SetUpPod("ns", "web", {"docker", c.sandbox}, {}).ok()) << c.mode;
    // The file is not created beforehand, so its existence proves the write. For sb1, ethtool
    // reports peer_ifindex 1, index 1 is lo, and the switch is therefore lo/brport/hairpin_mode.
    EXPECT_EQ(std::filesystem::exists(sys.path() + "/lo/brport/hairpin_mode"), c.written) << c.mode << " " << c.sandbox;
    if (c.written) {
      ASSERT_EQ(exec->calls().size(), 2u);
      EXPECT_EQ(exec->calls()[1].args,
                (std::vector<std::string>{"--net=/proc/9/ns/net", "-F", "--", "ethtool", "--statistics", "eth0"}));
    } else {
      EXPECT_EQ(exec->calls().size(), 1u) << c.mode;  // modprobe alone
    }
  }
}

TEST(GetPodIPTest, AddressFamiliesAndOutputs) {
  struct Case {
    std::string name;
    std::vector<FakeExec::Script> scripts;
    std::string want;  // address or error text
    bool ok;
  };
  // With -o, ip prints each address on one line and puts a backslash where a line break would be,
  // hence the escaped one here.
  const std::string v6 = "2: eth0    inet6 fd00::5/64 scope global \\       valid_lft forever\n";
  std::vector<Case> cases = {
      {"v4", {FakeOutput("2: eth0    inet 10.1.0.5/24 brd 10.1.0.255 scope global eth0\n")}, "10.1.0.5", true},
      {"no v4 falls back to v6", {FakeOutput(""), FakeOutput(v6)}, "fd00::5", true},
      {"no prefix", {FakeOutput("2: eth0 inet 10.1.0.5 x"), FakeOutput("2: eth0 inet 10.1.0.5 x")},
       "CNI failed to parse ip from output 2: eth0 inet 10.1.0.5 x due to ", false},
      {"command fails", {FakeOutput("", 1), FakeOutput("nope", 1)},
       "Unexpected command output nope with error: exit status 1", false},
      {"short line", {FakeOutput("x y"), FakeOutput("x y\nmore")}, "Unexpected address output x y ", false},
  };
  for (auto& c : cases) {
    FakeExec exec(c.scripts);
    auto ip = GetPodIP(exec, "/usr/bin/nsenter", "/proc/7/ns/net", "eth0");
    if (c.ok) {
      ASSERT_TRUE(ip.ok()) << c.name << ": " << ip.status().message();
      EXPECT_EQ(*ip, c.want) << c.name;
    } else {
      ASSERT_FALSE(ip.ok()) << c.name;
      // Only the start is compared, leaving the underlying cause at the end of the message open.
      EXPECT_TRUE(ip.status().message().starts_with(c.want)) << c.name << ": " << ip.status().message();
    }
    ASSERT_FALSE(exec.calls().empty());
    // Whatever the outcome, the first query is for IPv4, and limited to global scope so that
    // link-local addresses are not picked up.
    EXPECT_EQ(exec.calls()[0].args,
              (std::vector<std::string>{"--net=/proc/7/ns/net", "-F", "--", "ip", "-o", "-4", "addr", "show", "dev",
                                        "eth0", "scope", "global"}))
        << c.name;
  }
}

TEST(PluginManagerTest, OnePodsCallsRunOneAfterTheOtherAndTheLockGoesAfterTheLast) {
  auto p = std::make_shared<Named>("corvane.internal/slow");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool release = false;
  // Holds a set-up inside the plug-in until release is set. Waiting gives up mu, so a second
  // set-up could enter and raise most to 2 if the manager did not keep it out.
  p->setup = [&] {
    std::unique_lock l(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    --inside;
    return base::OkStatus();
  };
  PluginManager m(p);
  std::thread t1([&] { EXPECT_TRUE(m.SetUpPod("ns", "web", {"docker", "1"}, {}).ok()); });
  std::thread t2([&] { EXPECT_TRUE(m.SetUpPod("ns", "web", {"docker", "1"}, {}).ok()); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return inside == 1; })) << "a set-up that starts";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A count of 2 means one holder and one waiter. Releasing earlier could let the first call
  // finish before the second begins, and most would then be 1 even without a lock.
  while (m.RefCountForTest("web_ns") != 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second caller waiting on the pod's lock";
    std::this_thread::yield();
  }
  {
    // Setting the flag under mu keeps a waiter from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(most, 1);
  // The key is name first, then namespace. Zero means that the entry left the map with its last
  // user.
  EXPECT_EQ(m.RefCountForTest("web_ns"), 0u);

  // A failure is wrapped with the plug-in and the pod, and the lock freed.
  EXPECT_EQ(m.TearDownPod("ns", "web", {"docker", "1"}).message(),
            "NetworkPlugin corvane.internal/slow failed to teardown pod \"web_ns\" network: boom");
  EXPECT_EQ(m.RefCountForTest("web_ns"), 0u);
}

// The status record reads and writes as {"ip": ...}, the type fields when set.
TEST(PodNetworkStatusTest, JSONForm) {
  PodNetworkStatus s{.IP = "10.1.2.3"};
  // Unset type fields are left out altogether, not written as empty strings.
  EXPECT_EQ(*machinery::reflect::ToJson(s), R"({"ip":"10.1.2.3"})");
  s.TypeMeta = {"PodNetworkStatus", "v1beta1"};
  auto text = machinery::reflect::ToJson(s);
  // Kind and apiVersion sit beside ip at the top level, not in a nested object.
  EXPECT_EQ(*text, R"({"kind":"PodNetworkStatus","apiVersion":"v1beta1","ip":"10.1.2.3"})");
  PodNetworkStatus back;
  ASSERT_TRUE(machinery::reflect::FromJson(*text, &back).ok());
  EXPECT_EQ(back, s);
  EXPECT_TRUE(NoopPortMappingGetter::GetPodPortMappings("any")->empty());
}

// A host that keeps no pod records nor agent objects (the runtime shim's)
// answers a look-up by name as found with no pod, so a plug-in must check
// the pod itself; it offers no API client.
TEST(HostTest, WithoutPodRecordsFoundWithNoPod) {
  // Overrides just the pure virtual methods, so GetPodByName and GetCorvClient below run the base
  // class defaults.
  struct Bare final : Host {
    base::Result<std::string> GetNetNS(const std::string&) override { return std::string("/proc/1/ns/net"); }
    base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string& id) override {
      return NoopPortMappingGetter::GetPodPortMappings(id);
    }
    container::Runtime* GetRuntime() override { return nullptr; }
    bool SupportsLegacyFeatures() override { return false; }
  } host;
  for (const char* name : {"web", "", "no-such-pod"}) {
    // A pod the caller's pointer held before is not taken for the answer.
    std::shared_ptr<const api::v1::Pod> pod = std::make_shared<api::v1::Pod>();
    // True with a null pod is the point: the return value alone does not promise a record.
    EXPECT_TRUE(host.GetPodByName("default", name, &pod)) << name;
    EXPECT_EQ(pod, nullptr) << name;
  }
  EXPECT_EQ(host.GetCorvClient(), nullptr);
  for (const char* id : {"", "cvz_1", "0123456789abcdef"}) {
    auto mappings = host.GetPodPortMappings(id);
    // Having no mappings is a success with an empty list, whatever the ID, not an error.
    ASSERT_TRUE(mappings.ok()) << id;
    EXPECT_TRUE(mappings->empty()) << id;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::network
