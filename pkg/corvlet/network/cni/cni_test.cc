/*
 * Tests the choice of the default network, the ADD and DEL runs of plug-in programs, and the
 * reading of their results. The set-up and tear-down tests install small shell scripts in a
 * temporary directory and let the plug-in really run them; recording scripts write their
 * environment and input to a log directory, which the tests read back. A fake host supplies the
 * namespace path and the port mappings and can change the configuration in the middle of a call. A
 * fake executor stands in where nsenter is involved, and a hand-stepped clock drives the
 * time-outs. Init comes before the first pod or status call on a plug-in.
 */
#include "pkg/corvlet/network/cni/cni.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock/waiters_testing.h"
#include "base/testing/temp_dir.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::corvlet::network::cni {
namespace {

namespace fs = std::filesystem;

// One temporary directory per role (configuration, programs, log, cache), with helpers that take
// names relative to it.
struct TempDir {
  // The name may hold a subdirectory, which is made first. The mode matters for programs: the
  // scripts are written with 0755, since a 0644 file could not be executed.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const {
    std::string p = path + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A file that does not exist reads as "", so a comparison with expected content fails instead of
  // throwing.
  std::string Read(const std::string& name) const {
    std::ifstream f(path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  base::testing::TempDir dir{"cni-test"};
  // Initialised from dir, so it has to stay declared after it.
  std::string path = dir.path();
};

// Only portmap declares the portMappings capability; bridge does not, which lets the tests check
// that the mappings reach one program and not the other.
constexpr char kBridgeList[] = R"({"cniVersion": "0.3.1", "name": "podnet", "plugins": [
  {"type": "bridge", "bridge": "cbr9"}, {"type": "portmap", "capabilities": {"portMappings": true}}]})";

TEST(DefaultNetworkTest, LoadingAndSorting) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // network name, or the error
    // The vendor directory of the chosen network's first plug-in type, expected at the head of the
    // search path. Left empty, it marks a case that expects an error.
    std::string first_dir;
  };
  std::vector<Case> cases = {
      {"a broken file is skipped, the first good one in byte order wins",
       {{"20-other.conf", R"({"cniVersion": "0.3.1", "name": "other", "type": "ptp"})"},
        {"00-broken.conf", "{not json"},
        {"10-bridge.conflist", kBridgeList}},
       "podnet", "/opt/bridge/bin"},
      {"a .json file is one configuration, not a list",
       {{"05-single.json", R"({"cniVersion": "0.3.1", "name": "single", "type": "macvlan"})"},
        {"10-bridge.conflist", kBridgeList}},
       "single", "/opt/macvlan/bin"},
      {"a list without plug-ins is skipped",
       {{"01-empty.conflist", R"({"cniVersion": "0.3.1", "name": "empty", "plugins": []})"},
        {"10-bridge.conflist", kBridgeList}},
       "podnet", "/opt/bridge/bin"},
      {"other extensions and directories are not read",
       {{"00-x.txt", kBridgeList}, {"01-dir.conf/inner", "x"}},
       "No networks found in ", ""},
      {"no valid file", {{"00-broken.conflist", "[]"}, {"01-type.conf", R"({"name": "t", "type": "../../bin/sh"})"}},
       "No valid networks found in ", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    // With an empty vendor prefix the vendor directory of type "bridge" is /opt/bridge/bin.
    auto net = GetDefaultCNINetwork(dir.path, "/bin-dir", "", nullptr);
    if (c.first_dir.empty()) {
      ASSERT_FALSE(net.ok()) << c.name;
      // Both errors end in the directory. "No networks found" means that no file qualified by its
      // extension, "No valid networks found" that some did but none could be used.
      EXPECT_EQ(net.status().message(), c.want + dir.path) << c.name;
      continue;
    }
    ASSERT_TRUE(net.ok()) << c.name << ": " << net.status().message();
    EXPECT_EQ(net->name, c.want) << c.name;
    EXPECT_EQ(net->runner->Path(), (std::vector<std::string>{c.first_dir, "/bin-dir"})) << c.name;
  }
  // A directory that does not exist gives the same error as one without configuration files.
  auto missing = GetDefaultCNINetwork("/nonexistent/net.d", "/bin-dir", "", nullptr);
  EXPECT_EQ(missing.status().message(), "No networks found in /nonexistent/net.d");
}

TEST(PortMappingsArgTest, DropsPortsWithoutAHostPortAndLowersTheProtocol) {
  // The mapping "none" has host port 0, so there is nothing to open on the host and it has to
  // vanish from the output; the other two keep their order.
  auto v = PortMappingsArg({{"web", 8080, 80, "TCP", "10.200.0.2"}, {"none", 0, 81, "TCP", ""}, {"dns", 53, 53, "UDP", ""}});
  EXPECT_EQ(machinery::reflect::ValueToJson(v).value(),
            R"([{"containerPort":80,"hostIP":"10.200.0.2","hostPort":8080,"protocol":"tcp"},)"
            R"({"containerPort":53,"hostIP":"","hostPort":53,"protocol":"udp"}])");
  // No mappings give an empty list, not a null value.
  EXPECT_EQ(machinery::reflect::ValueToJson(PortMappingsArg({})).value(), "[]");
}

// A host whose answers the test sets through public members, also between two calls on the same
// plug-in.
class FakeHost : public Host {
 public:
  base::Result<std::string> GetNetNS(const std::string& id) override {
    // Runs before the answer is given, so a test can act at the moment when a pod operation has
    // begun but has not yet got its namespace.
    if (on_netns) on_netns();
    if (netns_fails) return base::NotFound("no such container: " + id);
    return netns;
  }
  base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string&) override { return mappings; }
  container::Runtime* GetRuntime() override { return nullptr; }
  bool SupportsLegacyFeatures() override { return false; }
  std::function<void()> on_netns;
  bool netns_fails = false;
  std::string netns = "/proc/4242/ns/net";
  std::vector<PortMapping> mappings;
};

// A plug-in program that records its CNI environment and standard input
// under <log>/<n>-<type>.{env,in} and answers with an address.
std::string RecordingPlugin(const std::string& log, const std::string& type) {
  // The number is the count of files already in the log directory, and each run adds two (.env and
  // .in), so runs are numbered 0, 2, 4 and so on. A set-up of loopback, bridge and portmap writes
  // 0-loopback, 2-bridge and 4-portmap; the DELs that follow write 6-portmap and 8-bridge. The
  // sort gives the environment a fixed order, so that whole files can be compared.
  return "#!/bin/sh\nd=" + log + "\nn=$(ls \"$d\" | wc -l)\nenv | grep '^CNI_' | sort > \"$d/$n-" + type +
         ".env\"\ncat > \"$d/$n-" + type + ".in\"\n" +
         R"(echo '{"cniVersion": "0.3.1", "ips": [{"version": "4", "address": "10.9.0.5/24"}]}')" + "\n";
}

// The JSON text in one canonical form (members in key order).
std::string Json(const std::string& text) {
  Value v;
  EXPECT_TRUE(machinery::reflect::ParseJsonValue(text, &v).ok()) << text;
  return machinery::reflect::ValueToJson(v).value();
}

// A parse error is recorded as a test failure, but the value is still returned, so the caller goes
// on.
Value Parsed(const std::string& text) {
  Value v;
  EXPECT_TRUE(machinery::reflect::ParseJsonValue(text, &v).ok()) << text;
  return v;
}

TEST(CNIPluginTest, SetUpAndTearDownRunThePrograms) {
  TempDir conf, bin, log;
  for (const char* t : {"loopback", "bridge", "portmap"}) bin.Write(t, RecordingPlugin(log.path, t), 0755);
  conf.Write("10-podnet.conflist", kBridgeList);
  // No executor is passed, so the host's is used and the scripts run as real processes.
  auto plugins = ProbeNetworkPlugins(conf.path, bin.path);
  ASSERT_EQ(plugins.size(), 1u);
  auto& p = *plugins[0];
  FakeHost host;
  // "internal" has no host port, so only "web" may show up in portmap's runtimeConfig below.
  host.mappings = {{"web", 8080, 80, "TCP", ""}, {"internal", 0, 9000, "TCP", ""}};
  ASSERT_TRUE(p.Init(&host, "hairpin-veth", "", 0).ok());
  EXPECT_EQ(p.Name(), "cni");
  ASSERT_TRUE(p.Status().ok());

  ASSERT_TRUE(p.SetUpPod("default", "web", {"docker", "abc123"}, {}).ok());
  // The list has one search path, headed by the vendor directory of its first type, and portmap is
  // looked up there too. The scripts themselves lie in the second directory.
  const std::string path = "/opt/bridge/bin:" + bin.path;
  // The lines stand in sorted order because the script sorts them; CNI_PATH sorts last and differs
  // between the networks, so each comparison appends it.
  const std::string common = "CNI_ARGS=IgnoreUnknown=1;CVZ_POD_NAMESPACE=default;CVZ_POD_NAME=web;"
                             "CVZ_POD_INFRA_CONTAINER_ID=abc123\nCNI_COMMAND=ADD\nCNI_CONTAINERID=abc123\n"
                             "CNI_IFNAME=eth0\nCNI_NETNS=/proc/4242/ns/net\n";
  // The loopback program is also called with the interface name eth0, and its search path starts
  // with its own vendor directory.
  EXPECT_EQ(log.Read("0-loopback.env"), common + "CNI_PATH=/opt/loopback/bin:" + bin.path + "\n");
  EXPECT_EQ(log.Read("2-bridge.env"), common + "CNI_PATH=" + path + "\n");
  EXPECT_EQ(Json(log.Read("0-loopback.in")), Json(R"({"cniVersion": "0.2.0", "name": "cni-loopback", "type": "loopback"})"));
  // The list's name and version go to every program; the result of one is
  // the next one's prevResult; only a program declaring the capability
  // gets the port mappings.
  EXPECT_EQ(Json(log.Read("2-bridge.in")),
            Json(R"({"cniVersion": "0.3.1", "name": "podnet", "type": "bridge", "bridge": "cbr9"})"));
  EXPECT_EQ(Json(log.Read("4-portmap.in")),
            Json(R"({"cniVersion": "0.3.1", "name": "podnet", "type": "portmap",
                     "capabilities": {"portMappings": true},
                     "prevResult": {"cniVersion": "0.3.1", "ips": [{"version": "4", "address": "10.9.0.5/24"}]},
                     "runtimeConfig": {"portMappings": [
                        {"hostPort": 8080, "containerPort": 80, "protocol": "tcp", "hostIP": ""}]}})"));

  // DEL runs the list backwards, and without a namespace when the host
  // cannot name it any more; the loopback network gets none.
  host.netns_fails = true;
  ASSERT_TRUE(p.TearDownPod("default", "web", {"docker", "abc123"}).ok());
  // Six files were there after the ADDs, so the first DEL is number 6, and it has to be portmap,
  // the last plug-in of the list.
  std::string del = log.Read("6-portmap.env");
  EXPECT_NE(del.find("CNI_COMMAND=DEL\n"), std::string::npos) << del;
  EXPECT_NE(del.find("CNI_NETNS=\n"), std::string::npos) << del;
  EXPECT_NE(log.Read("8-bridge.env").find("CNI_COMMAND=DEL"), std::string::npos);
  // A DEL for loopback would have been the next run after 8-bridge, hence number 10.
  EXPECT_FALSE(fs::exists(log.path + "/10-loopback.env"));
}

// From 0.4.0 on, DEL hands every program the ADD result kept under the
// cache directory; older lists get none. The kept result goes after DEL.
TEST(CNIPluginTest, DelPassesTheCachedAddResultFromVersion040) {
  // The scripts answer with version 0.3.1 whatever version the list has, so the kept text is the
  // same in the three cases.
  constexpr char kResult[] = R"({"cniVersion": "0.3.1", "ips": [{"version": "4", "address": "10.9.0.5/24"}]})";
  struct Case {
    const char* version;
    bool prev;
  };
  for (const Case c : {Case{"0.3.1", false}, Case{"0.4.0", true}, Case{"1.0.0", true}}) {
    TempDir conf, bin, log, cache;
    for (const char* t : {"loopback", "bridge", "portmap"}) bin.Write(t, RecordingPlugin(log.path, t), 0755);
    std::string list = kBridgeList;
    // Replaces the first "0.3.1", which is the list's cniVersion; 5 is the length of the text
    // taken out.
    list.replace(list.find("0.3.1"), 5, c.version);
    conf.Write("10-podnet.conflist", list);
    auto plugins = ProbeNetworkPlugins(conf.path, bin.path, nullptr, cache.path);
    auto& p = *plugins[0];
    FakeHost host;
    ASSERT_TRUE(p.Init(&host, "hairpin-veth", "", 0).ok());
    ASSERT_TRUE(p.SetUpPod("default", "web", {"docker", "abc123"}, {}).ok()) << c.version;
    // The name is made of the network, the container ID and the interface.
    const std::string kept = "results/podnet-abc123-eth0";
    struct stat st{};
    ASSERT_EQ(::stat((cache.path + "/" + kept).c_str(), &st), 0) << c.version;
    // The kept result is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Json(cache.Read(kept)), Json(kResult));

    ASSERT_TRUE(p.TearDownPod("default", "web", {"docker", "abc123"}).ok());
    // Both programs get the same kept result on DEL, the outcome of the whole ADD, and not each
    // other's output as during ADD.
    for (const char* in : {"6-portmap.in", "8-bridge.in"}) {
      Value v = Parsed(log.Read(in));
      const Value* prev = v.Find("prevResult");
      EXPECT_EQ(prev != nullptr, c.prev) << c.version << " " << in;
      if (prev) EXPECT_EQ(machinery::reflect::ValueToJson(*prev).value(), Json(kResult));
    }
    EXPECT_FALSE(fs::exists(cache.path + "/" + kept)) << c.version;
  }
  // A container ID that is not a plain file name is never a cache path.
  TempDir conf, bin, log, cache;
  for (const char* t : {"loopback", "bridge", "portmap"}) bin.Write(t, RecordingPlugin(log.path, t), 0755);
  conf.Write("10-podnet.conflist", kBridgeList);
  auto plugins = ProbeNetworkPlugins(conf.path, bin.path, nullptr, cache.path);
  FakeHost host;
  ASSERT_TRUE(plugins[0]->Init(&host, "hairpin-veth", "", 0).ok());
  // Used as part of a file name, this ID would lead out of the results directory. The set-up still
  // succeeds; merely nothing is kept, so such a pod's DEL has no earlier result to pass on.
  ASSERT_TRUE(plugins[0]->SetUpPod("default", "web", {"docker", "../../escape"}, {}).ok());
  EXPECT_TRUE(fs::is_empty(cache.path));
}

TEST(VersionAtLeastTest, Forms) {
  EXPECT_TRUE(VersionAtLeast("0.4.0", "0.4.0"));
  EXPECT_TRUE(VersionAtLeast("1.0.0", "0.4.0"));
  // The parts are compared as numbers: 10 is more than 4, whereas a text comparison would put
  // "0.10.0" before "0.4.0".
  EXPECT_TRUE(VersionAtLeast("0.10.0", "0.4.0"));
  EXPECT_FALSE(VersionAtLeast("0.3.1", "0.4.0"));
  // An empty version, or one with a part that is not a number, counts as older than the one asked
  // for.
  EXPECT_FALSE(VersionAtLeast("", "0.4.0"));
  EXPECT_FALSE(VersionAtLeast("0.4.x", "0.4.0"));
}

TEST(CNIPluginTest, AFailingProgramStopsTheListWithItsMessage) {
  TempDir conf, bin, log;
  bin.Write("loopback", RecordingPlugin(log.path, "loopback"), 0755);
  // An error answer is JSON on standard output together with a non-zero exit code. Message and
  // details are joined with "; " in the status.
  bin.Write("bridge", "#!/bin/sh\necho '{\"code\": 11, \"msg\": \"no addresses left\", \"details\": \"10.9.0.0/30\"}'\nexit 1\n", 0755);
  bin.Write("portmap", RecordingPlugin(log.path, "portmap"), 0755);
  conf.Write("10-podnet.conflist", kBridgeList);
  auto p = ProbeNetworkPlugins(conf.path, bin.path)[0];
  FakeHost host;
  ASSERT_TRUE(p->Init(&host, "", "", 0).ok());
  EXPECT_EQ(p->SetUpPod("default", "web", {"docker", "abc"}, {}).message(), "no addresses left; 10.9.0.0/30");
  // Loopback wrote files 0 and 1 and the failing bridge logs nothing, so a portmap run would have
  // been number 2.
  EXPECT_FALSE(fs::exists(log.path + "/2-portmap.env"));
  // A type missing from the search path.
  fs::remove(bin.path + "/portmap");
  // Bridge is replaced by a working script, so the missing portmap is the sole reason left for the
  // set-up to fail.
  bin.Write("bridge", RecordingPlugin(log.path, "bridge"), 0755);
  EXPECT_EQ(p->SetUpPod("default", "web", {"docker", "abc"}, {}).message(),
            "failed to find plugin \"portmap\" in path [/opt/bridge/bin " + bin.path + "]");
}

// Set-up and tear-down use the default network current when they reach it,
// not the one they saw on entry.
TEST(CNIPluginTest, PodOperationsTakeTheNetworkWhenTheyUseIt) {
  TempDir conf, bin, log;
  for (const char* t : {"loopback", "bridge", "portmap", "ptp"}) bin.Write(t, RecordingPlugin(log.path, t), 0755);
  conf.Write("10-podnet.conflist", kBridgeList);
  auto p = ProbeNetworkPlugins(conf.path, bin.path)[0];
  FakeHost host;
  ASSERT_TRUE(p->Init(&host, "", "", 0).ok());
  // While the set-up is asking for the namespace, a file that sorts before 10-podnet appears and
  // Status loads it. This also shows that the host is asked without the network's lock held, since
  // Status has to take that lock to replace the network.
  host.on_netns = [&] {
    conf.Write("05-other.conf", R"({"cniVersion": "0.3.1", "name": "other", "type": "ptp"})");
    ASSERT_TRUE(p->Status().ok());
  };
  ASSERT_TRUE(p->SetUpPod("default", "web", {"docker", "abc"}, {}).ok());
  // Loopback was run 0, so the run after it is number 2: ptp from the new file, not bridge from
  // the network that was current on entry.
  EXPECT_TRUE(fs::exists(log.path + "/2-ptp.env"));
  EXPECT_FALSE(fs::exists(log.path + "/2-bridge.env"));

  // Removing the file changes nothing yet; "other" stays the default until Status reads the
  // directory again inside the hook.
  fs::remove(conf.path + "/05-other.conf");
  host.on_netns = [&] {
    conf.Write("01-again.conflist", kBridgeList);
    ASSERT_TRUE(p->Status().ok());
  };
  ASSERT_TRUE(p->TearDownPod("default", "web", {"docker", "abc"}).ok());
  // The set-up left four files, so the first DEL is number 4. It is portmap, the end of the newly
  // loaded list; the network seen on entry would have run ptp.
  EXPECT_NE(log.Read("4-portmap.env").find("CNI_COMMAND=DEL"), std::string::npos);
}

TEST(CNIPluginTest, StatusRereadsTheDirectoryAndInitNeedsNsenter) {
  TempDir conf, bin;
  auto p = ProbeNetworkPlugins(conf.path, bin.path)[0];
  FakeHost host;
  // An empty configuration directory does not fail Init; the plug-in reports it through Status and
  // refuses set-ups until a network is found.
  ASSERT_TRUE(p->Init(&host, "", "", 0).ok());
  EXPECT_EQ(p->Status().message(), "cni config uninitialized");
  EXPECT_EQ(p->SetUpPod("default", "web", {"docker", "abc"}, {}).message(), "cni config uninitialized");
  conf.Write("10-podnet.conflist", kBridgeList);
  EXPECT_TRUE(p->Status().ok());
  // A later broken directory keeps the last good network.
  fs::remove(conf.path + "/10-podnet.conflist");
  EXPECT_TRUE(p->Status().ok());

  // Init looks up nsenter through the executor, so a failing lookup is enough and no program has
  // to be missing from the machine.
  auto fake = std::make_shared<util::exec::FakeExec>();
  fake->look_path = [](std::string_view) -> base::Result<std::string> {
    return base::NotFound("exec: \"nsenter\": executable file not found in $PATH");
  };
  auto q = ProbeNetworkPlugins(conf.path, bin.path, fake)[0];
  EXPECT_EQ(q->Init(&host, "", "", 0).message(), "exec: \"nsenter\": executable file not found in $PATH");
}

TEST(CNIPluginTest, PodNetworkStatusReadsTheAddressInTheNamespace) {
  TempDir conf, bin;
  // One output is scripted, for the one query that is meant to reach the namespace. It is a line
  // of "ip -o addr", from which the address is taken without its prefix length.
  auto fake = std::make_shared<util::exec::FakeExec>(std::vector<util::exec::FakeExec::Script>{
      util::exec::FakeOutput("2: eth0    inet 10.9.0.5/24 brd 10.9.0.255 scope global eth0\n")});
  fake->look_path = [](std::string_view) -> base::Result<std::string> { return std::string("/usr/bin/nsenter"); };
  auto p = ProbeNetworkPlugins(conf.path, bin.path, fake)[0];
  FakeHost host;
  ASSERT_TRUE(p->Init(&host, "", "", 0).ok());
  auto st = p->GetPodNetworkStatus("default", "web", {"docker", "abc"});
  ASSERT_TRUE(st.ok()) << st.status().message();
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->IP, "10.9.0.5");
  EXPECT_EQ(fake->calls()[0].name, "/usr/bin/nsenter");
  host.netns_fails = true;
  EXPECT_EQ(p->GetPodNetworkStatus("default", "web", {"docker", "abc"}).status().message(),
            "CNI failed to retrieve network namespace path: no such container: abc");
  host.netns_fails = false;
  host.netns = "";
  // An empty path without an error means that the sandbox has no namespace any more, which gets
  // its own message naming the container.
  EXPECT_EQ(p->GetPodNetworkStatus("default", "web", {"docker", "abc"}).status().message(),
            "Cannot find the network namespace, skipping pod network status for container {\"docker\" \"abc\"}");
}

// A plug-in that never answers is stopped at the time-out (SIGTERM, and
// SIGKILL 10 s later for one that ignores it). The stopped ADD takes down
// what the list made so far, DEL of every plug-in backwards, and fails
// saying which plug-in hung.
TEST(CNIConfigTest, AHungPluginIsStoppedAndItsAddUndone) {
  struct Case {
    const char* label;
    bool ignores_term;
    // A child that is not exec'd and keeps the plug-in's output open.
    bool leaves_child;
  };
  for (const Case c : {Case{"ends on SIGTERM", false, false}, Case{"ignores SIGTERM", true, false},
                       Case{"leaves a child that ends on SIGTERM", false, true},
                       Case{"leaves a child that ignores SIGTERM", true, true}}) {
    SCOPED_TRACE(c.label);
    TempDir bin, log;
    // Each run appends its full program path and command, so one file shows the order of the calls
    // across both plug-ins.
    const std::string calls = "echo \"$0 $CNI_COMMAND\" >> " + log.path + "/calls\n";
    bin.Write("bridge", "#!/bin/sh\n" + calls + "cat > /dev/null\necho '{\"cniVersion\": \"0.3.1\"}'\n", 0755);
    const std::string running = log.path + "/running";
    // It hangs on ADD only; DEL exits at once so that the undoing can finish. An ignored SIGTERM
    // stays ignored across exec and in child processes, so the trap also covers the sleep. Without
    // a child, exec keeps the process ID just written; with one, both IDs are written and the
    // shell waits.
    bin.Write("hang",
              "#!/bin/sh\n" + calls + "[ \"$CNI_COMMAND\" = ADD ] || exit 0\n" + (c.ignores_term ? "trap '' TERM\n" : "") +
                  (c.leaves_child ? "sleep 1000 &\necho $$ $! > " + running + "\nwait\n"
                                  : "echo $$ > " + running + "\nexec sleep 1000\n"),
              0755);
    // Time passes only when the test steps this clock, so neither the 30 s time-out nor the 10 s
    // grace period is really waited for.
    base::clock::FakeClock clock;
    CNIConfig runner({bin.path}, std::shared_ptr<pkg::util::exec::Interface>(pkg::util::exec::New(clock)), "",
                     std::chrono::seconds(30), &clock);
    auto list = ConfListFromBytes(
        R"({"cniVersion": "0.3.1", "name": "podnet", "plugins": [{"type": "bridge"}, {"type": "hang"}]})");
    ASSERT_TRUE(list.ok()) << list.status().message();
    RuntimeConf rt{"abc123", "/proc/4242/ns/net", "eth0", {}, {}};
    auto add = std::async(std::launch::async, [&] { return runner.AddNetworkList(*list, rt); });
    // A run that is never stopped would keep the test waiting on `add`.
    struct Reaper {
      std::string file;
      bool armed = true;
      // Declared after add, so it is destroyed first. If an assertion ends the test early, killing
      // the recorded processes lets AddNetworkList return; the future's destructor, which waits
      // for the thread, would block otherwise.
      ~Reaper() {
        std::ifstream f(file);
        pid_t pid = 0;
        while (armed && f >> pid && pid > 0) ::kill(pid, SIGKILL);
      }
    } reaper{running};

    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(running) && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(running)) << "the plug-in never ran";
    // The clock may be stepped only once the run waits on it; a step made earlier would not count
    // towards the time-out.
    ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60))) << "the run has no time-out";
    EXPECT_NE(add.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    clock.Step(std::chrono::seconds(30));
    if (c.ignores_term) {
      // The new waiter is the grace period that SIGTERM started. The plug-in must still be running
      // here, as only the SIGKILL after another 10 s can end it.
      ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60))) << "no SIGKILL follows";
      EXPECT_NE(add.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "SIGTERM ended it";
      clock.Step(std::chrono::seconds(10));
    }
    ASSERT_EQ(add.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the plug-in was never stopped";
    // The processes are gone by now and their IDs may be reused, so the reaper must not kill them
    // any more.
    reaper.armed = false;
    EXPECT_EQ(add.get().status().message(), "plugin \"hang\" gave no answer to ADD within 30s and was stopped");
    const std::string b = bin.path + "/bridge", h = bin.path + "/hang";
    // The DELs start with the hung plug-in itself, since it may have done part of its work before
    // it was stopped.
    EXPECT_EQ(log.Read("calls"), b + " ADD\n" + h + " ADD\n" + h + " DEL\n" + b + " DEL\n");
  }
}

TEST(ResultIPv4Test, EveryResultVersion) {
  EXPECT_EQ(ResultIPv4(Parsed(R"({"cniVersion": "0.2.0", "ip4": {"ip": "10.1.0.5/24"}})")), "10.1.0.5/24");
  EXPECT_EQ(ResultIPv4(Parsed(R"({"ips": [{"version": "6", "address": "fd00::5/64"},
                                        {"version": "4", "address": "10.1.0.6/24"}]})")),
            "10.1.0.6/24");
  // An entry without a version is judged by its address.
  EXPECT_EQ(ResultIPv4(Parsed(R"({"ips": [{"address": "10.1.0.7/24"}]})")), "10.1.0.7/24");
  // A result with IPv6 addresses only gives an empty string, which callers have to treat as no
  // address.
  EXPECT_EQ(ResultIPv4(Parsed(R"({"ips": [{"version": "6", "address": "fd00::5/64"}]})")), "");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::network::cni
