/*
 * Checks the plug-in at three depths: its free functions on plain values and a temporary
 * directory, the plug-in over scripted commands and a fake iptables, and the plug-in running real
 * CNI programs in network namespaces. Plug-in tests follow one path: NewPlugin with its Options,
 * Init with a host, a "pod-cidr-change" event once a bridge is wanted, then set-up, status and
 * tear-down. The host doubles carry the state between the steps: a test changes the namespace path
 * or the runtime's pod list in place, and the plug-in's next call sees the change. Results are
 * read from returned messages, captured log lines, recorded commands, or the kernel's own tables.
 */
#include "pkg/corvlet/network/corvnet/corvnet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/testing/nodebed/bed.h"
#include "base/testing/nodebed/command.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/container/testing/unimplemented_runtime.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "pkg/proxy/iptables/proxier.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/hostpaths/hostpaths.h"

namespace unicorv::pkg::corvlet::network::corvnet {
namespace {

namespace fs = std::filesystem;
namespace nodebed = base::testing::nodebed;
namespace v1 = ::unicorv::pkg::api::v1;

TEST(CorvnetTest, ConfigurationTextsAndTheBridgeAddress) {
  EXPECT_EQ(BridgeConfig(1460, false, "10.244.1.7/24", "10.244.1.1", ""),
            "{\n  \"cniVersion\": \"0.1.0\",\n  \"name\": \"corvnet\",\n  \"type\": \"bridge\",\n  \"bridge\": \"cbr0\",\n"
            "  \"mtu\": 1460,\n  \"addIf\": \"eth0\",\n  \"isGateway\": true,\n  \"ipMasq\": false,\n"
            "  \"hairpinMode\": false,\n  \"ipam\": {\n    \"type\": \"host-local\",\n    \"subnet\": \"10.244.1.7/24\",\n"
            "    \"gateway\": \"10.244.1.1\",\n    \"routes\": [\n      { \"dst\": \"0.0.0.0/0\" }\n    ]\n  }\n}");
  // Each byte becomes two hex digits after the fixed 0a:58: 10 is 0a, 244 is f4, and 1 is 01 with
  // its leading zero.
  EXPECT_EQ(GenerateHardwareAddr("10.244.1.1").value(), "0a:58:0a:f4:01:01");
  // A well-formed IPv6 address is refused too, since it has no four-byte form to place after the
  // prefix.
  EXPECT_EQ(GenerateHardwareAddr("fd00::1").status().message(),
            "generateHardwareAddr only support valid ipv4 address as input");
}

TEST(CorvnetTest, ExitedPodsAndLeakedAddresses) {
  // Sets nothing but the state, the one thing the exited check is given to go by here.
  auto c = [](const char* state) {
    auto p = std::make_shared<container::Container>();
    p->State = state;
    return p;
  };
  container::Pod empty, mixed, done;
  // An exited sandbox does not make the pod exited while a container in it still runs; releasing
  // such a pod's address would take it from a live process.
  mixed.Sandboxes = {c("exited")};
  mixed.Containers = {c("running")};
  done.Sandboxes = {c("exited")};
  done.Containers = {c("exited")};
  EXPECT_TRUE(PodIsExited(empty));
  EXPECT_FALSE(PodIsExited(mixed));
  EXPECT_TRUE(PodIsExited(done));

  base::testing::TempDir tmp("corvnet-gc");
  const std::string& dir = tmp.path();
  // The owner is stored with a line end that must be trimmed before the look-up: "live1\n" has to
  // match "live1" in the running set, or a live sandbox would lose its address.
  std::ofstream(dir + "/10.244.1.5") << "live1\n";
  std::ofstream(dir + "/10.244.1.6") << "gone1";
  std::ofstream(dir + "/last_reserved_ip.0") << "10.244.1.6";
  std::ofstream(dir + "/lock") << "";
  // An entry that cannot be read still holds an address: it goes back under
  // an empty owner rather than staying leaked.
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/10.244.1.7"));
  std::vector<std::string> released;
  base::testing::LogCapture log;
  // The callback fails each time it is called, yet both owners must reach it: one failed release
  // must not end the sweep.
  ReleaseLeakedAddresses(dir, {"live1"}, [&](const std::string& owner) {
    released.push_back(owner);
    return base::UnknownError("the program failed");  // logged; the next goes on
  });
  // Directory iteration has no set order, so the owners are sorted before comparing; the empty one
  // comes first.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"", "gone1"}));
  // Only the start of the line is compared, because the system's error text follows it.
  const std::string unread = "Failed to read file " + dir + "/10.244.1.7: ";
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& l) { return l.starts_with(unread); }));
  released.clear();
  // A store that does not exist, as on a node that has allocated nothing yet, means no release and
  // no exception.
  ReleaseLeakedAddresses(dir + "/missing", {}, [&](const std::string& owner) {
    released.push_back(owner);
    return base::OkStatus();
  });
  EXPECT_TRUE(released.empty());
}

// The least a host can offer: a namespace path that tests set before the calls, no runtime and no
// pod records. `netns` is one value for all sandboxes, so a test with several pods has to switch
// it before each call that concerns another pod.
class NsHost : public Host {
 public:
  base::Result<std::string> GetNetNS(const std::string&) override { return netns; }
  base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string&) override { return mappings; }
  container::Runtime* GetRuntime() override { return nullptr; }
  bool SupportsLegacyFeatures() override { return false; }
  std::string netns;
  // Left empty by all the tests here; the host ports they check come from RecordsHost's pod
  // records instead.
  std::vector<PortMapping> mappings;
};

// Runs every program but modprobe: no kernel module is loaded by a test.
class NoModprobe final : public util::exec::Interface {
 public:
  // The choice goes by the bare program name, so ip, tc, iptables and the CNI programs do run for
  // real. Tests using this with real programs enter a namespace of their own first.
  std::unique_ptr<util::exec::Cmd> Command(std::string_view name, std::vector<std::string> args) override {
    if (name == "modprobe") return fake_.Command(name, std::move(args));
    return real_->Command(name, std::move(args));
  }
  base::Result<std::string> LookPath(std::string_view name) override { return real_->LookPath(name); }

 private:
  std::unique_ptr<util::exec::Interface> real_ = util::exec::New();
  // Holds one scripted answer, for one modprobe run, and the tests give each plug-in an instance
  // of its own.
  util::exec::FakeExec fake_{{util::exec::FakeOutput("")}};
};

TEST(CorvnetTest, BeforeAPodCIDRNothingIsSetUp) {
  base::testing::TempDir tmp("corvnet");
  const std::string& dir = tmp.path();
  Options o;
  o.exec = std::make_shared<NoModprobe>();
  o.iptables = std::make_shared<proxy::testing::FakeIPTables>();
  // The settings' root is the temporary directory in place of /proc/sys, so what Init writes does
  // not reach the machine's kernel settings.
  o.sysctl = util::sysctl::New(dir);
  auto p = NewPlugin(o);
  NsHost host;
  // Init succeeds without a pod CIDR; it is the later calls that report the lack of one.
  ASSERT_TRUE(p->Init(&host, "hairpin-veth", "0.0.0.0/0", 9000).ok());
  EXPECT_EQ(p->Status().message(), "Corvnet does not have netConfig. This is most likely due to lack of PodCIDR");
  // The timing lines matched below have to show at verbosity 4.
  base::testing::ScopedVerbosity v(4);
  base::testing::LogCapture log;
  EXPECT_EQ(p->SetUpPod("default", "web", {"docker", "x"}, {}).message(),
            "Corvnet cannot SetUpPod: Corvnet does not have netConfig. This is most likely due to lack of PodCIDR");
  EXPECT_EQ(p->TearDownPod("default", "web", {"docker", "x"}).message(), "Corvnet needs a PodCIDR to tear down pods");
  // A sandbox the plug-in never set up, whose namespace the host cannot name.
  EXPECT_EQ(p->GetPodNetworkStatus("default", "web", {"docker", "x"}).status().message(),
            "Cannot find the network namespace, skipping pod network status for container {\"docker\" \"x\"}");
  // Refused or not, each tells how long it took, as a duration: under a
  // second a fraction of its unit, never whole milliseconds but by a
  // nanosecond's chance.
  const std::regex took(R"((SetUpPod|TearDownPod) took ([0-9]+(\.[0-9]+)?(ns|µs|s)|[0-9]+\.[0-9]+ms) for default/web)");
  // Each matching line is cut down to its first word: "SetUpPod took 12.5µs for default/web"
  // leaves "SetUpPod". The list then proves both that each call logged one such line and that they
  // came in call order.
  std::vector<std::string> lines;
  for (auto& l : log.Lines()) {
    if (std::regex_match(l, took)) lines.push_back(l.substr(0, l.find(' ')));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"SetUpPod", "TearDownPod"}));
  // An event without the "pod-cidr" detail must not use up the one chance to configure: the first
  // usable CIDR is still to come.
  p->Event("pod-cidr-change", {});  // no CIDR: still unconfigured
  EXPECT_FALSE(p->Status().ok());
  EXPECT_TRUE(std::dynamic_pointer_cast<proxy::testing::FakeIPTables>(o.iptables)->rules.empty())
      << "0.0.0.0/0 installs no masquerade rule";
}

// The first usable pod CIDR configures the bridge and clears the bridge's
// addresses of other networks, keeping those of the pod CIDR; a later CIDR
// is ignored and touches nothing.
TEST(CorvnetTest, ThePodCIDRClearsOtherBridgeAddressesOnce) {
  base::testing::TempDir tmp("corvnet-cidr");
  const std::string& dir = tmp.path();
  // Status looks for the programs by name, and no set-up in this test runs them, so empty files
  // are enough.
  for (const char* p : {"bridge", "host-local", "loopback"}) std::ofstream(dir + "/" + p) << "";
  // Answers are handed out in the order the commands run: modprobe in Init, the address listing in
  // the event, then one for each of two deletions. A command added to Init or to the event shifts
  // the later answers and needs its own entry at the right place.
  auto ex = std::make_shared<util::exec::FakeExec>(std::vector<util::exec::FakeExec::Script>{
      util::exec::FakeOutput(""),  // modprobe
      util::exec::FakeOutput("5: cbr0    inet 10.244.1.5/24 brd 10.244.1.255 scope global cbr0\\       valid_lft forever\n"
                             "5: cbr0    inet 192.168.0.1/24 scope global cbr0\\       valid_lft forever\n"
                             "5: cbr0    inet 10.244.1.1/16 scope global cbr0\\       valid_lft forever\n"),
      util::exec::FakeOutput(""),
      util::exec::FakeOutput(""),
  });
  Options o;
  o.cni_dir = dir;
  o.exec = ex;
  o.iptables = std::make_shared<proxy::testing::FakeIPTables>();
  o.sysctl = util::sysctl::New(dir);
  auto p = NewPlugin(o);
  NsHost host;
  ASSERT_TRUE(p->Init(&host, "", "0.0.0.0/0", 9000).ok());
  {
    base::testing::ScopedVerbosity v(5);
    base::testing::LogCapture parsed;
    p->Event("pod-cidr-change", {{"pod-cidr", "10.244.1.0/24"}});
    EXPECT_TRUE(parsed.Has("CNI network config:\n" + BridgeConfig(9000, false, "10.244.1.0/24", "10.244.1.1", "")));
  }
  EXPECT_TRUE(p->Status().ok()) << p->Status().message();
  base::testing::LogCapture log;
  // Sent after the plug-in is configured. The exact command list checked below would show an extra
  // listing or deletion if this event touched the bridge.
  p->Event("pod-cidr-change", {{"pod-cidr", "10.245.0.0/24"}});
  EXPECT_TRUE(log.Has("Ignoring subsequent pod CIDR update to 10.245.0.0/24"));
  std::vector<std::vector<std::string>> ip;
  for (const auto& c : ex->calls()) {
    if (c.name == "ip") ip.push_back(c.args);
  }
  EXPECT_EQ(ip, (std::vector<std::vector<std::string>>{{"-o", "-4", "addr", "show", "dev", "cbr0"},
                                                        {"addr", "del", "192.168.0.1/24", "dev", "cbr0"},
                                                        {"addr", "del", "10.244.1.1/16", "dev", "cbr0"}}));
}

// The three CNI programs must all be in one of the two directories, which
// are read again at every status query.
TEST(CorvnetTest, StatusWantsTheThreeProgramsInOneDirectory) {
  base::testing::TempDir first("corvnet-cni"), vendor("corvnet-vendor");
  for (const char* p : {"bridge", "host-local"}) std::ofstream(first.path() + "/" + p) << "";
  // All three programs now exist, but split two and one, which must not count: the directories are
  // not searched program by program.
  std::ofstream(vendor.path() + "/loopback") << "";
  // The listing is empty, so no deletion follows and two answers suffice.
  auto ex = std::make_shared<util::exec::FakeExec>(std::vector<util::exec::FakeExec::Script>{
      util::exec::FakeOutput(""),  // modprobe
      util::exec::FakeOutput(""),  // the bridge's addresses: none
  });
  Options o;
  o.cni_dir = first.path();
  o.vendor_dir = vendor.path();
  o.exec = ex;
  o.iptables = std::make_shared<proxy::testing::FakeIPTables>();
  o.sysctl = util::sysctl::New(first.path());
  auto p = NewPlugin(o);
  NsHost host;
  ASSERT_TRUE(p->Init(&host, "", "0.0.0.0/0", 9000).ok());
  p->Event("pod-cidr-change", {{"pod-cidr", "10.244.1.0/24"}});
  EXPECT_EQ(p->Status().message(), "could not locate corvnet required CNI plugins [bridge host-local loopback] at \"" +
                                       first.path() + "\" or \"" + vendor.path() + "\"");
  // Completes the first directory. The next query must succeed with no new Init or event in
  // between.
  std::ofstream(first.path() + "/loopback") << "";
  EXPECT_TRUE(p->Status().ok()) << p->Status().message();
}

// A status query is answered while another pod's set-up holds the plug-in
// (here stuck in the host's pod look-up).
TEST(CorvnetTest, StatusDoesNotWaitForASetUp) {
  class StuckHost final : public NsHost {
   public:
    // Signals that the set-up has arrived, then blocks until the test lets go. A promise can be
    // set once, so a second look-up through the same host would throw.
    bool GetPodByName(const std::string&, const std::string&, std::shared_ptr<const v1::Pod>*) override {
      entered.set_value();
      release.wait();
      return false;
    }
    std::promise<void> entered;
    std::shared_future<void> release;
  };
  base::testing::TempDir tmp("corvnet-status");
  Options o;
  o.exec = std::make_shared<NoModprobe>();
  o.iptables = std::make_shared<proxy::testing::FakeIPTables>();
  o.sysctl = util::sysctl::New(tmp.path());
  auto p = NewPlugin(o);
  StuckHost host;
  std::promise<void> release;
  // The future must be in place before the set-up thread starts, since waiting on a shared_future
  // without a state is undefined.
  host.release = release.get_future().share();
  ASSERT_TRUE(p->Init(&host, "", "0.0.0.0/0", 9000).ok());
  std::thread setup([&] { (void)p->SetUpPod("default", "web", {"docker", "x"}, {}); });
  // Without this wait, Status might be answered before the set-up had taken the mutex, and the
  // test would prove nothing.
  host.entered.get_future().wait();
  // Runs on a thread of its own, so a Status that blocks leaves this thread free to time out and
  // release the set-up.
  auto status = std::async(std::launch::async, [&] { return p->Status(); });
  // Bounded only so that a fault fails the test rather than hanging it.
  const bool answered = status.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Release and join come before the assertion: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process. A blocked Status also needs the release, as
  // the future's destructor waits for it.
  release.set_value();
  setup.join();
  ASSERT_TRUE(answered) << "Status waited for the set-up";
  EXPECT_EQ(status.get().message(), "Corvnet does not have netConfig. This is most likely due to lack of PodCIDR");
}

// The real CNI programs with the node's side in a namespace of the test's
// own (the calling thread is in it) and the sandbox in another.
TEST(CorvnetTest, ASandboxJoinsTheBridgeInANamespace) {
  auto node = nodebed::NetNs::Make();
  ASSERT_TRUE(node.ok()) << node.status().message();
  auto sandbox = nodebed::NetNs::Make();
  ASSERT_TRUE(sandbox.ok()) << sandbox.status().message();
  base::testing::TempDir tmp("corvnet-ns");
  const std::string& dir = tmp.path();
  // Comes before anything that runs a program: a child process starts in the network namespace of
  // the thread that creates it, so the plug-in's ip, tc and iptables calls land on the test's
  // node.
  auto in = (*node)->Enter();
  ASSERT_TRUE(in.ok());
  Options o;
  o.cni_dir = util::hostpaths::CniBinDir({});
  // A private store keeps host-local away from the machine's allocations and lets the test look
  // for the address file.
  o.address_store = dir + "/networks";
  o.exec = std::make_shared<NoModprobe>();
  o.sysctl = util::sysctl::New(dir);
  auto ex = util::exec::New();
  o.iptables = util::iptables::New(*ex, util::iptables::Protocol::kIPv4);
  auto p = NewPlugin(o);
  NsHost host;
  host.netns = (*sandbox)->path();
  ASSERT_TRUE(p->Init(&host, "hairpin-veth", "10.0.0.0/8", 0).ok());
  p->Event("pod-cidr-change", {{"pod-cidr", "10.244.1.0/24"}});
  p->Event("pod-cidr-change", {{"pod-cidr", "10.99.0.0/24"}});  // ignored
  ASSERT_TRUE(p->Status().ok()) << p->Status().message();
  base::testing::ScopedVerbosity v(3);
  base::testing::LogCapture log;
  // The bandwidth annotation is what calls for the tc filter checked further down.
  auto st = p->SetUpPod("default", "web", {"docker", "sandbox1"}, {{"corvane.internal/ingress-bandwidth", "10M"}});
  ASSERT_TRUE(st.ok()) << st.message();
  // Each CNI call is logged with what it ran with.
  const std::string runtime = "{ContainerID:sandbox1 NetNS:" + host.netns + " IfName:";
  EXPECT_TRUE(log.Has("Adding default/web to 'corvnet-loopback' with CNI 'loopback' plugin and runtime: " + runtime +
                      "lo Args:[]}"))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_TRUE(log.Has("Adding default/web to 'corvnet' with CNI 'bridge' plugin and runtime: " + runtime +
                      "eth0 Args:[]}"));
  auto status = p->GetPodNetworkStatus("default", "web", {"docker", "sandbox1"});
  ASSERT_TRUE(status.ok() && status->has_value()) << status.status().message();
  const std::string ip = (*status)->IP;
  // Also shows that the second CIDR was ignored; had it been taken, the address would start with
  // 10.99.0.
  EXPECT_TRUE(ip.starts_with("10.244.1.")) << ip;
  // host-local keeps one file per address under the network's name, so the file stands for the
  // allocation.
  EXPECT_TRUE(fs::exists(dir + "/networks/corvnet/" + ip));
  auto link = (*node)->Run({"ip", "link", "show", "dev", "cbr0"});
  ASSERT_TRUE(link.ok());
  EXPECT_NE(link->output.find("0a:58:0a:f4:01:01"), std::string::npos) << link->output;
  auto nat = (*node)->Run({"iptables-save", "-t", "nat"});
  ASSERT_TRUE(nat.ok());
  EXPECT_NE(nat->output.find("corvnet: SNAT for outbound traffic from cluster"), std::string::npos) << nat->output;
  auto tc = (*node)->Run({"tc", "filter", "show", "dev", "cbr0"});
  ASSERT_TRUE(tc.ok());
  EXPECT_NE(tc->output.find("match 0af401"), std::string::npos) << tc->output;

  ASSERT_TRUE(p->TearDownPod("default", "web", {"docker", "sandbox1"}).ok());
  EXPECT_TRUE(log.Has("Removing default/web from 'corvnet' with CNI 'bridge' plugin and runtime: " + runtime +
                      "eth0 Args:[]}"));
  EXPECT_FALSE(fs::exists(dir + "/networks/corvnet/" + ip)) << "the address is given back";
  // Listed afresh, since the earlier output predates the tear-down; the pod's filter must go along
  // with its address.
  tc = (*node)->Run({"tc", "filter", "show", "dev", "cbr0"});
  EXPECT_EQ(tc->output.find("match 0af401"), std::string::npos) << tc->output;
}

// The runtime as the plug-in sees it: one running sandbox per pod.
class SandboxRuntime final : public container::testing::UnimplementedRuntime {
 public:
  SandboxRuntime() : UnimplementedRuntime("docker") {}
  // The flag is ignored and the list returned as it stands, so a test makes a pod vanish by
  // erasing it from `pods`.
  base::Result<std::vector<container::PodPtr>> GetPods(bool) override { return pods; }
  // A pod is identified by its first sandbox; one without a sandbox gives an error rather than an
  // empty ID.
  base::Result<container::ContainerID> GetPodContainerID(const container::Pod& pod) override {
    if (pod.Sandboxes.empty()) return base::NotFound("no sandbox");
    return pod.Sandboxes[0]->ID;
  }
  void Add(const std::string& ns, const std::string& name, const std::string& sandbox) {
    auto p = std::make_shared<container::Pod>();
    p->Namespace = ns;
    p->Name = name;
    auto c = std::make_shared<container::Container>();
    c->ID = {"docker", sandbox};
    // A running sandbox keeps PodIsExited false, so the pod counts as live.
    c->State = container::kContainerStateRunning;
    p->Sandboxes = {c};
    pods.push_back(p);
  }
  std::vector<container::PodPtr> pods;
};

// A host with pod records: the ports come from the pods, not the sandbox.
class RecordsHost final : public NsHost {
 public:
  container::Runtime* GetRuntime() override { return &runtime; }
  bool SupportsLegacyFeatures() override { return true; }
  // Records are keyed by namespace and name, such as "default/web"; on a miss `pod` is left
  // untouched.
  bool GetPodByName(const std::string& ns, const std::string& name, std::shared_ptr<const v1::Pod>* pod) override {
    auto it = records.find(ns + "/" + name);
    if (it == records.end()) return false;
    *pod = it->second;
    return true;
  }
  // Fills both sides at once: the record, with one TCP port from `host_port` to 80, and the
  // runtime's list, with the sandbox. The tests pass the same sandbox ID to SetUpPod afterwards.
  void AddPod(const std::string& name, const std::string& sandbox, int32_t host_port) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.Namespace = "default";
    v1::Container c;
    c.Name = "app";
    v1::ContainerPort port;
    port.HostPort = host_port;
    port.ContainerPort = 80;
    port.Protocol = "TCP";
    c.Ports.push_back(port);
    p->Spec.Containers.push_back(c);
    records["default/" + name] = p;
    runtime.Add("default", name, sandbox);
  }
  SandboxRuntime runtime;
  // Apart from the runtime's list on purpose of use: erasing a pod there leaves its record here,
  // so the two can disagree as they do during a tear-down.
  std::map<std::string, std::shared_ptr<const v1::Pod>> records;
};

// With pod records the host ports of every live pod are written from
// them at each set-up and tear-down (the real programs and iptables in a
// namespace of the test's own).
TEST(CorvnetTest, HostPortsFromThePodRecordsOfEveryLivePod) {
  auto node = nodebed::NetNs::Make();
  ASSERT_TRUE(node.ok()) << node.status().message();
  auto web = nodebed::NetNs::Make();
  ASSERT_TRUE(web.ok()) << web.status().message();
  base::testing::TempDir tmp("corvnet-records");
  const std::string& dir = tmp.path();
  auto in = (*node)->Enter();
  ASSERT_TRUE(in.ok());
  Options o;
  o.cni_dir = util::hostpaths::CniBinDir({});
  o.address_store = dir + "/networks";
  o.exec = std::make_shared<NoModprobe>();
  o.sysctl = util::sysctl::New(dir);
  auto ex = util::exec::New();
  o.iptables = util::iptables::New(*ex, util::iptables::Protocol::kIPv4);
  auto p = NewPlugin(o);
  // Has to precede the first set-up, because iptables refuses a rule that jumps to a chain that
  // does not exist.
  ASSERT_TRUE(netutil::SyncNetworkUtil(*o.iptables, 14, 15).ok());  // the agent's marking chains
  RecordsHost host;
  host.netns = (*web)->path();
  ASSERT_TRUE(p->Init(&host, "hairpin-veth", "10.0.0.0/8", 0).ok());
  p->Event("pod-cidr-change", {{"pod-cidr", "10.244.1.0/24"}});
  // On a host that keeps records, a pod without one cannot be set up, since its ports would be
  // unknown.
  EXPECT_EQ(p->SetUpPod("default", "ghost", {"docker", "s0"}, {}).message(), "pod \"ghost\" cannot be found");

  // The pod must be in the records and in the runtime's list before its set-up, which writes the
  // ports from them.
  host.AddPod("web", "s1", 18080);
  auto up = p->SetUpPod("default", "web", {"docker", "s1"}, {});
  ASSERT_TRUE(up.ok()) << up.ToString();
  auto status = p->GetPodNetworkStatus("default", "web", {"docker", "s1"});
  ASSERT_TRUE(status.ok() && status->has_value()) << status.status().message();
  const std::string ip = (*status)->IP;
  auto nat = [&] {
    auto r = (*node)->Run({"iptables-save", "-t", "nat"});
    return r.ok() ? r->output : r.status().message();
  };
  std::string rules = nat();
  // Traces one mapping through the nat table: traffic to host port 18080 must be sent on to the
  // pod's own address at port 80.
  EXPECT_NE(rules.find("--dport 18080"), std::string::npos) << rules;
  EXPECT_NE(rules.find("--to-destination " + ip + ":80"), std::string::npos) << rules;

  // A second pod: both pods' ports stand after its set-up.
  auto db = nodebed::NetNs::Make();
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The host has one namespace path, so it has to point at the second sandbox before that pod's
  // set-up.
  host.netns = (*db)->path();
  host.AddPod("db", "s2", 18081);
  ASSERT_TRUE(p->SetUpPod("default", "db", {"docker", "s2"}, {}).ok());
  rules = nat();
  EXPECT_NE(rules.find("--dport 18080"), std::string::npos) << rules;
  EXPECT_NE(rules.find("--dport 18081"), std::string::npos) << rules;

  // The torn-down pod has left the runtime's list: only the other's stay.
  host.runtime.pods.erase(host.runtime.pods.begin() + 1);
  // The pod's record is still there, so its port must disappear because the runtime no longer
  // lists it. Port 18080 has to survive, as the rules are written for the remaining pods too.
  ASSERT_TRUE(p->TearDownPod("default", "db", {"docker", "s2"}).ok());
  rules = nat();
  EXPECT_NE(rules.find("--dport 18080"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("--dport 18081"), std::string::npos) << rules;
  host.runtime.pods.clear();
  // Back to the first sandbox's namespace, so that the tear-down acts on the right one.
  host.netns = (*web)->path();
  ASSERT_TRUE(p->TearDownPod("default", "web", {"docker", "s1"}).ok());
  rules = nat();
  EXPECT_EQ(rules.find("--dport 18080"), std::string::npos) << rules;
}

// The default hairpin mode: a pod reaches itself through its Service's
// cluster IP (the real proxy's rules, the agent's marking chains, the real
// CNI programs and bridge in a namespace of the test's own). The answer
// comes back from the bridge's address, the masquerade that makes the
// pod's reply return through the bridge.
TEST(CorvnetTest, APodReachesItselfThroughItsServiceInPromiscuousBridgeMode) {
  auto node = nodebed::NetNs::Make();
  ASSERT_TRUE(node.ok()) << node.status().message();
  auto sandbox = nodebed::NetNs::Make();
  ASSERT_TRUE(sandbox.ok()) << sandbox.status().message();
  base::testing::TempDir tmp("corvnet-hairpin");
  const std::string& dir = tmp.path();
  auto in = (*node)->Enter();
  ASSERT_TRUE(in.ok());
  Options o;
  o.cni_dir = util::hostpaths::CniBinDir({});
  o.address_store = dir + "/networks";
  o.exec = std::make_shared<NoModprobe>();
  o.sysctl = util::sysctl::New(dir);
  auto ex = util::exec::New();
  o.iptables = util::iptables::New(*ex, util::iptables::Protocol::kIPv4);
  auto p = NewPlugin(o);
  NsHost host;
  host.netns = (*sandbox)->path();
  // This mode has three visible effects, checked in turn below: the bridge is promiscuous, its
  // port has hairpin on, and ebtables holds a drop rule for frames from the pod CIDR.
  ASSERT_TRUE(p->Init(&host, "promiscuous-bridge", "10.0.0.0/8", 0).ok());
  p->Event("pod-cidr-change", {{"pod-cidr", "10.244.1.0/24"}});
  ASSERT_TRUE(p->SetUpPod("default", "web", {"docker", "sandbox1"}, {}).ok());
  auto status = p->GetPodNetworkStatus("default", "web", {"docker", "sandbox1"});
  ASSERT_TRUE(status.ok() && status->has_value()) << status.status().message();
  const std::string ip = (*status)->IP;
  auto link = (*node)->Run({"ip", "-d", "link", "show", "dev", "cbr0"});
  ASSERT_TRUE(link.ok());
  EXPECT_NE(link->output.find("PROMISC"), std::string::npos) << link->output;
  // Lists the bridge's ports rather than the bridge; the hairpin flag belongs to a port, and ip
  // shows it with -d.
  auto ports = (*node)->Run({"ip", "-d", "link", "show", "master", "cbr0"});
  ASSERT_TRUE(ports.ok());
  EXPECT_NE(ports->output.find("hairpin on"), std::string::npos) << ports->output;
  auto dedup = (*node)->Run({"ebtables", "-t", "filter", "-L", "CORV-DEDUP"});
  ASSERT_TRUE(dedup.ok());
  EXPECT_NE(dedup->output.find("--ip-src 10.244.1.0/24 -j DROP"), std::string::npos) << dedup->output;

  auto* runner = o.iptables.get();
  // The marking chains come before the proxy's first sync, whose rules refer to them.
  ASSERT_TRUE(netutil::SyncNetworkUtil(*runner, 14, 15).ok());
  auto sys = util::sysctl::New("/proc/sys");  // this thread's: the node namespace's
  proxy::iptables::ProxierConfig pc;
  // The proxy is given plain pointers here, so the runner, the settings and the exec object must
  // outlive it; all are declared before it and destroyed after it.
  pc.iptables = runner;
  pc.sysctl = sys.get();
  pc.exec = ex.get();
  pc.hostname = "hairpin";
  pc.node_ip = "10.244.1.1";
  pc.health_checker = std::make_unique<proxy::testing::FakeHealthServer>();
  auto proxier = proxy::iptables::Proxier::New(std::move(pc));
  ASSERT_TRUE(proxier.ok()) << proxier.status().message();
  (*proxier)->OnServiceAdd(proxy::testing::MakeService("default", "web", "10.96.0.50", {{"", "TCP", 80, 0}}));
  (*proxier)->OnEndpointsAdd(proxy::testing::MakeEndpoints("default", "web", "", 8080, {ip}));
  (*proxier)->OnServiceSynced();
  (*proxier)->OnEndpointsSynced();
  // The adds alone cause no sync, and neither does the first of the two "synced" calls: rules are
  // written once services and endpoints are both complete, hence exactly one.
  ASSERT_EQ((*proxier)->SuccessfulSyncs(), 1);

  // Replies with the peer address it sees, which is how the client learns whether the source was
  // rewritten. It prints its line after listen() and flushes it, so a reader of that line knows
  // connections will be taken.
  const char* server = R"PY(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8080))
s.listen(16)
print("listening", flush=True)
while True:
    c, peer = s.accept()
    c.sendall(("from %s\n" % peer[0]).encode())
    c.close()
)PY";
  // The time-out turns lost packets into a "failed:" line, which then shows up in the comparison
  // instead of hanging the test.
  const char* client = R"PY(
import socket
s = socket.socket()
s.settimeout(5)
try:
    s.connect(("10.96.0.50", 80))
    print(s.recv(64).decode().strip())
except OSError as e:
    print("failed: %s" % e)
)PY";
  // nsenter replaces itself with python3 when it joins just a network namespace, so the returned
  // pid is the server's own.
  auto srv = nodebed::Spawn({"nsenter", "--net=" + (*sandbox)->path(), "python3", "-c", server, ip});
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  // Stops the server on each way out, a failed ASSERT included, and waits for it so that no zombie
  // stays behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{srv->pid};
  // The client must not start before the server listens, or its connection could be refused for
  // reasons unrelated to the bridge.
  ASSERT_TRUE(nodebed::ReadLine(srv->out, std::chrono::seconds(30)).ok());
  for (int i = 0; i < 3; ++i) {
    auto r = (*sandbox)->Run({"python3", "-c", client});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output, "from 10.244.1.1\n") << "connection " << i;
  }
  ASSERT_TRUE(p->TearDownPod("default", "web", {"docker", "sandbox1"}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::network::corvnet
