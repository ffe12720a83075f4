// The proxiers against the real packet filter: a network namespace "node"
// runs this binary as the proxy (nsenter, so the whole process is inside),
// two endpoint servers listen on its veth addresses, and a client namespace
// reaches the node over a veth pair. The root namespace's rules and
// route_localnet are compared before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/status.h"
#include "base/testing/nodebed/bed.h"
#include "base/testing/nodebed/command.h"
#include "base/testing/nodebed/host_snapshot.h"
#include "pkg/proxy/iptables/proxier.h"
#include "pkg/proxy/nstest/driver.h"
#include "pkg/proxy/userspace/proxier.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/iptables/iptables.h"

namespace nb = ::unicorv::base::testing::nodebed;

namespace {

using namespace std::chrono_literals;

constexpr int kMinSyncMs = 2000;

// Kills the processes this test started, by their ids, when it ends.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
};

// The packet count of the first DROP rule in `iptables -L -v -x -n` output.
long DropCount(const std::string& listing) {
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" DROP ") != std::string::npos) return std::atol(line.c_str());
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts the answers of `n` connections to host:port: {"10.200.0.11": 60, ...};
// failures are counted under their errno name.
const char* kClient = R"PY(
import socket, sys, json, errno
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seen = {}
for _ in range(n):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
        key = s.recv(64).decode().strip()
    except OSError as e:
        key = errno.errorcode.get(e.errno, str(e)) if e.errno else "timeout"
    finally:
        s.close()
    seen[key] = seen.get(key, 0) + 1
print(json.dumps(seen, sort_keys=True))
)PY";

// Connections per second to host:port, each read to its answer.
const char* kRate = R"PY(
import socket, sys, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = time.perf_counter()
for _ in range(n):
    s = socket.create_connection((host, port), timeout=5)
    s.recv(64)
    s.close()
print("%.0f" % (n / (time.perf_counter() - t)))
)PY";

// Answers every connection with its own address.
const char* kServer = R"PY(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(128)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.sendall((sys.argv[1] + "\n").encode())
    c.close()
)PY";

// Answers every datagram with its own address.
const char* kUDPServer = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(sys.argv[1].encode(), peer)
)PY";

// `n` datagrams to host:port, each from a new socket (a new flow); tallies
// who answered.
const char* kUDPClient = R"PY(
import socket, sys, json
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seen = {}
for _ in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(b"hi", (host, port))
    try:
        key = s.recv(64).decode()
    except socket.timeout:
        key = "timeout"
    s.close()
    seen[key] = seen.get(key, 0) + 1
print(json.dumps(seen, sort_keys=True))
)PY";

// A GET of a service health check: its status, the service it names and
// its count of local endpoints, read as JSON.
const char* kHealth = R"PY(
import json, sys, urllib.error, urllib.request
url = "http://%s:%s/" % (sys.argv[1], sys.argv[2])
try:
    r = urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url, timeout=5)
    code, body = r.status, r.read()
except urllib.error.HTTPError as e:
    code, body = e.code, e.read()
except OSError as e:
    print("failed", e); sys.exit(0)
b = json.loads(body)
print(code, b["service"]["namespace"] + "/" + b["service"]["name"], b["localEndpoints"])
)PY";

// One datagram from 10.201.0.2:SPORT to host:port; prints who answered.
const char* kUDPFrom = R"PY(
import socket, sys
host, port, sport = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.201.0.2", sport))
s.settimeout(3)
s.sendto(b"hi", (host, port))
try:
    print(s.recv(64).decode())
except socket.timeout:
    print("timeout")
)PY";

// Sends a TCP SYN from 10.201.0.2 to 127.0.0.1:PORT out of vc1 to MAC and
// waits 2 s for any answer from 127.0.0.1; prints "answered" or "silent".
const char* kLocalnetProbe = R"PY(
import random, socket, struct, sys, time
mac, port = bytes.fromhex(sys.argv[1].replace(":", "")), int(sys.argv[2])
src, dst = socket.inet_aton("10.201.0.2"), socket.inet_aton("127.0.0.1")
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
sport = random.randint(20000, 60000)
tcp = struct.pack("!HHIIBBHHH", sport, port, 1, 0, 5 << 4, 0x02, 64240, 0, 0)
tcp = tcp[:16] + struct.pack("!H", csum(src + dst + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0, src, dst)
ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("vc1", 0))
own = s.getsockname()[4]
s.send(mac + own + b"\x08\x00" + ip + tcp)
s.settimeout(0.2)
end = time.time() + 2
while time.time() < end:
    try:
        f = s.recv(2048)
    except socket.timeout:
        continue
    # An answer to this SYN: from 127.0.0.1:PORT to our port.
    if len(f) >= 38 and f[12:14] == b"\x08\x00" and f[26:30] == dst and f[23] == 6 and f[36:38] == struct.pack("!H", sport):
        print("answered"); sys.exit(0)
print("silent")
)PY";

class ProxyNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto before = nb::TakeHostSnapshot();
    ASSERT_TRUE(before.ok()) << before.status().ToString();
    before_ = *before;
    root_localnet_ = ReadFile("/proc/sys/net/ipv4/conf/all/route_localnet");
    auto node = nb::NetNs::Make();
    ASSERT_TRUE(node.ok()) << node.status().ToString();
    node_ = std::move(*node);
    auto client = nb::NetNs::Make();
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    client_ = std::move(*client);
    // The client's end of the link goes into the client namespace by its
    // file: a process started there may not have entered it yet, and a
    // link moved by its id would land where it still is.
    InNode({"ip", "link", "add", "vc0", "type", "veth", "peer", "name", "vc1"});
    InNode({"ip", "link", "set", "vc1", "netns", client_->path()});
    InNode({"ip", "addr", "add", "10.201.0.1/24", "dev", "vc0"});
    InNode({"ip", "link", "set", "vc0", "up"});
    // Service addresses are routed somewhere, as a node's default route does.
    InNode({"ip", "route", "add", "10.0.0.0/24", "dev", "unicorv0"});
    InNode({"ip", "addr", "add", "10.200.0.11/24", "dev", "veth0"});
    InNode({"ip", "addr", "add", "10.200.0.12/24", "dev", "veth0"});
    // The client bed's own 10.200.0.0/24 would hide the node's endpoints.
    InClient({"ip", "addr", "flush", "dev", "veth0"});
    InClient({"ip", "addr", "flush", "dev", "unicorv0"});
    InClient({"ip", "addr", "add", "10.201.0.2/24", "dev", "vc1"});
    InClient({"ip", "link", "set", "vc1", "up"});
    InClient({"ip", "route", "add", "default", "via", "10.201.0.1"});
    // The node knows the client's link address: an answer from 127.0.0.1
    // could not ask for it (a neighbour drops requests from loopback).
    InNode({"ip", "neigh", "replace", "10.201.0.2", "lladdr", LinkAddress(*client_, "vc1"), "dev", "vc0", "nud",
            "permanent"});
    for (const char* ip : {"10.200.0.11", "10.200.0.12"}) StartInNode({"python3", "-c", kServer, ip, "8080"});
  }

  void TearDown() override {
    if (driver_.pid > 0) {
      (void)!::write(driver_.in, "quit\n", 5);
      ::close(driver_.in);
      ::waitpid(driver_.pid, nullptr, 0);
      ::close(driver_.out);
    }
    if (node_) EXPECT_TRUE(node_->Stop().ok());
    if (client_) EXPECT_TRUE(client_->Stop().ok());
    auto after = nb::TakeHostSnapshot();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->rules, before_.rules) << "the root namespace's rules changed";
    EXPECT_EQ(after->sysctls, before_.sysctls);
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/conf/all/route_localnet"), root_localnet_);
  }

  static std::string LinkAddress(const nb::NetNs& ns, const std::string& dev) {
    std::string link = Must(ns, {"ip", "-o", "link", "show", dev});
    auto at = link.find("link/ether ");
    return at == std::string::npos ? std::string() : link.substr(at + 11, 17);
  }

  std::string InNode(const std::vector<std::string>& argv) { return Must(*node_, argv); }
  std::string InClient(const std::vector<std::string>& argv) { return Must(*client_, argv); }
  static std::string Must(const nb::NetNs& ns, const std::vector<std::string>& argv) {
    auto r = ns.Run(argv);
    EXPECT_TRUE(r.ok() && r->exit_code == 0) << nb::ShowCommand(argv) << ": "
                                             << (r.ok() ? r->output : r.status().ToString());
    return r.ok() ? r->output : "";
  }

  // Starts argv in the node namespace and waits for its first line.
  void StartInNode(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "--net=" + node_->path());
    argv.insert(argv.begin(), "nsenter");
    auto s = nb::Spawn(argv);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    children_.pids.push_back(s->pid);
    auto line = nb::ReadLine(s->out, 30s);
    ASSERT_TRUE(line.ok()) << "waiting for " << argv[3] << " to start: " << line.status().ToString();
  }

  void StartProxy(const std::string& mode) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto s = nb::Spawn({"nsenter", "--net=" + node_->path(), self, "--proxy-driver", mode,
                        std::to_string(kMinSyncMs)});
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    driver_ = *s;
    auto line = Answer(30s);
    ASSERT_TRUE(line.ok() && *line == "ok") << "waiting for the proxy to start: "
                                            << (line.ok() ? *line : line.status().ToString());
  }

  // Ends the proxy process; its chains stay, as a restart finds them.
  void StopProxy() {
    (void)!::write(driver_.in, "quit\n", 5);
    ::close(driver_.in);
    ::waitpid(driver_.pid, nullptr, 0);
    ::close(driver_.out);
    driver_ = {};
  }

  // The object warnings the proxy recorded so far.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    const std::string head = Send("events");
    const int n = head.rfind("ok ", 0) == 0 ? std::atoi(head.c_str() + 3) : 0;
    for (int i = 0; i < n; ++i) {
      auto line = nb::ReadLine(driver_.out, 30s);
      if (line.ok()) out.push_back(*line);
    }
    return out;
  }

  // One sync now: its milliseconds and restore-text bytes.
  std::pair<long, long> SyncNow() {
    const std::string a = Send("sync");
    long ms = -1, bytes = -1;
    std::sscanf(a.c_str(), "ok %ld %ld", &ms, &bytes);
    return {ms, bytes};
  }

  // The driver's next answer; its log lines come on the same stream.
  unicorv::base::Result<std::string> Answer(std::chrono::milliseconds timeout) {
    while (true) {
      auto line = nb::ReadLine(driver_.out, timeout);
      if (line.ok() && line->empty()) return unicorv::base::Unavailable("the proxy ended");
      if (!line.ok() || line->rfind("ok", 0) == 0 || line->rfind("error", 0) == 0) return line;
      std::cerr << "proxy: " << *line << "\n";
    }
  }

  std::string Send(const std::string& cmd) {
    std::string l = cmd + "\n";
    if (::write(driver_.in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "write failed";
    auto line = Answer(60s);
    EXPECT_TRUE(line.ok()) << "waiting for the proxy to answer " << cmd;
    return line.ok() ? *line : "";
  }

  // The client's tally of `n` connections to host:port.
  std::string Connect(const nb::NetNs& from, const std::string& host, int port, int n) {
    auto r = from.Run({"python3", "-c", kClient, host, std::to_string(port), std::to_string(n)}, "", 120s);
    EXPECT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.status().ToString());
    std::string out = r.ok() ? r->output : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A health check's answer from the client namespace: "CODE NAMESPACE/NAME
  // LOCAL-ENDPOINTS", or what went wrong.
  std::string Health(const std::string& host, int port) {
    auto r = client_->Run({"python3", "-c", kHealth, host, std::to_string(port)}, "", 30s);
    EXPECT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.status().ToString());
    std::string out = r.ok() ? r->output : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Both endpoints answered, and nothing else did.
  static void ExpectBoth(const std::string& tally, int n) {
    EXPECT_NE(tally.find("\"10.200.0.11\": "), std::string::npos) << tally;
    EXPECT_NE(tally.find("\"10.200.0.12\": "), std::string::npos) << tally;
    int total = 0;
    for (const char* ip : {"\"10.200.0.11\": ", "\"10.200.0.12\": "}) {
      auto at = tally.find(ip);
      if (at != std::string::npos) total += std::atoi(tally.c_str() + at + std::strlen(ip));
    }
    EXPECT_EQ(total, n) << tally;
  }

  void FeedWebService() {
    ASSERT_EQ(Send("service web 10.0.0.50 80 30080"), "ok");
    ASSERT_EQ(Send("endpoints web 8080 10.200.0.11 10.200.0.12"), "ok");
    ASSERT_EQ(Send("service empty 10.0.0.60 80 30081"), "ok");
    ASSERT_EQ(Send("synced"), "ok");
  }

  // The filter table's rules of one chain, as iptables-save writes them.
  std::vector<std::string> FilterRules(const std::string& chain) {
    std::istringstream in(InNode({"iptables-save", "-t", "filter"}));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("-A " + chain + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  nb::HostSnapshot before_;
  std::string root_localnet_;
  std::unique_ptr<nb::NetNs> node_, client_;
  Children children_;
  nb::Spawned driver_;
};

TEST_F(ProxyNsTest, IPTablesModeReachesBothEndpointsAndFollowsChanges) {
  // The probe can see an answer: with route_localnet on and no guard, a
  // SYN to 127.0.0.1 from the link is answered.
  StartInNode({"python3", "-c", kServer, "127.0.0.1", "9999"});
  InNode({"sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1"});
  const std::string mac = LinkAddress(*node_, "vc0");
  ASSERT_EQ(mac.size(), 17u);
  EXPECT_EQ(InClient({"python3", "-c", kLocalnetProbe, mac, "9999"}), "answered\n");
  InNode({"sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=0"});

  StartProxy("iptables");
  FeedWebService();
  const std::string saved = InNode({"iptables-save"});
  EXPECT_NE(saved.find("--to-destination 10.200.0.11:8080"), std::string::npos) << saved;
  EXPECT_NE(saved.find("--to-destination 10.200.0.12:8080"), std::string::npos) << saved;
  EXPECT_EQ(InNode({"cat", "/proc/sys/net/ipv4/conf/all/route_localnet"}), "1\n");

  ExpectBoth(Connect(*client_, "10.0.0.50", 80, 100), 100);
  ExpectBoth(Connect(*client_, "10.201.0.1", 30080, 100), 100);
  // The price of the translation, in one run (a figure, not a check).
  auto rate = [&](const std::string& host, int port) {
    auto r = client_->Run({"python3", "-c", kRate, host, std::to_string(port), "500"}, "", 120s);
    return r.ok() ? r->output : std::string("failed\n");
  };
  std::cout << "connections/s through the cluster IP " << rate("10.0.0.50", 80) << "connections/s straight to the endpoint "
            << rate("10.200.0.11", 8080);
  const std::string tracked = InNode({"conntrack", "-L", "-p", "tcp", "--orig-dst", "10.0.0.50"});
  EXPECT_NE(tracked.find("src=10.200.0.11 dst=10.201.0.2"), std::string::npos) << tracked.substr(0, 400);
  EXPECT_NE(tracked.find("src=10.200.0.12 dst=10.201.0.2"), std::string::npos) << tracked.substr(0, 400);

  // No endpoints: the node port and the cluster IP refuse at once.
  EXPECT_EQ(Connect(*client_, "10.201.0.1", 30081, 3), "{\"ECONNREFUSED\": 3}");
  EXPECT_EQ(Connect(*node_, "10.0.0.60", 80, 3), "{\"ECONNREFUSED\": 3}");

  // The localnet guard drops the probe.
  EXPECT_EQ(InClient({"python3", "-c", kLocalnetProbe, mac, "9999"}), "silent\n");
  const std::string guard = InNode({"iptables", "-w", "-t", "filter", "-L", "CORV-LOCALNET-GUARD", "-v", "-x", "-n"});
  EXPECT_GT(DropCount(guard), 0) << guard;

  // One endpoint goes: its rules leave within the minimum sync period.
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_EQ(Send("endpoints web 8080 10.200.0.11"), "ok");
  std::string now;
  while (true) {
    now = InNode({"iptables-save", "-t", "nat"});
    if (now.find("10.200.0.12:8080") == std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(kMinSyncMs) + 3s)
        << "waiting for 10.200.0.12 to leave the rules";
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  std::cout << "endpoint removal reached the rules in " << took.count() << " ms\n";
  EXPECT_EQ(Connect(*client_, "10.0.0.50", 80, 20), "{\"10.200.0.11\": 20}");

  // UDP: a flow keeps its endpoint through conntrack until that endpoint
  // leaves the service; then its entries are cleared and the same flow
  // reaches the other one.
  for (const char* ip : {"10.200.0.11", "10.200.0.12"}) StartInNode({"python3", "-c", kUDPServer, ip, "5353"});
  ASSERT_EQ(Send("service dns 10.0.0.53 53 0 UDP"), "ok");
  ASSERT_EQ(Send("endpoints dns 5353 10.200.0.11 10.200.0.12"), "ok");
  std::string first = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      std::string who = InClient({"python3", "-c", kUDPFrom, "10.0.0.53", "53", "40053"});
      if (who != "timeout\n" || std::chrono::steady_clock::now() > deadline) return who;
      std::this_thread::sleep_for(100ms);  // the service's rules are still on their way
    }
  }();
  ASSERT_TRUE(first == "10.200.0.11\n" || first == "10.200.0.12\n") << first;
  // The sync that put the endpoints in clears the service's entries after
  // its restore (the new service's flows may have met no endpoint before),
  // so the flow is taken again once that sync has ended: a sync asked now
  // waits for it.
  ASSERT_EQ(Send("sync").rfind("ok ", 0), 0u);
  first = InClient({"python3", "-c", kUDPFrom, "10.0.0.53", "53", "40053"});
  ASSERT_TRUE(first == "10.200.0.11\n" || first == "10.200.0.12\n") << first;
  EXPECT_EQ(InClient({"python3", "-c", kUDPFrom, "10.0.0.53", "53", "40053"}), first);  // the flow sticks
  const std::string gone = first.substr(0, first.size() - 1), kept = gone == "10.200.0.11" ? "10.200.0.12" : "10.200.0.11";
  ASSERT_EQ(Send("endpoints dns 5353 " + kept), "ok");
  const auto udp_changed = std::chrono::steady_clock::now();
  while (InNode({"iptables-save", "-t", "nat"}).find(gone + ":5353") != std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now() - udp_changed, std::chrono::milliseconds(kMinSyncMs) + 3s)
        << "waiting for " << gone << " to leave the UDP service's rules";
    std::this_thread::sleep_for(50ms);
  }
  // The conntrack clean-up follows the restore in the same sync.
  std::string now_who;
  while ((now_who = InClient({"python3", "-c", kUDPFrom, "10.0.0.53", "53", "40053"})) != kept + "\n") {
    ASSERT_LT(std::chrono::steady_clock::now() - udp_changed, std::chrono::milliseconds(kMinSyncMs) + 5s)
        << "the flow still reaches " << now_who << ": its conntrack entry was not cleared";
    std::this_thread::sleep_for(100ms);
  }
}

// The node agent's chains make INPUT and OUTPUT enter CORV-FIREWALL. The
// localnet guard lives in a chain of its own entered from INPUT only, so
// the host's own new connections to 127.0.0.1 work while a SYN to
// 127.0.0.1 from another host is dropped, and the proxy's syncs leave the
// agent's marked-packet drop rule alone. Ended and started again with all
// those chains in place (as a restart finds them), loopback keeps working
// before and after the new proxy's first sync.
TEST_F(ProxyNsTest, AgentChainsAndTheGuardKeepTheHostsLoopback) {
  StartInNode({"python3", "-c", kServer, "127.0.0.1", "9999"});
  const std::string mac = LinkAddress(*node_, "vc0");
  const std::string loopback_ok = "{\"127.0.0.1\": 3}";
  StartProxy("iptables");
  ASSERT_EQ(Send("agentchains"), "ok");
  FeedWebService();
  ASSERT_GE(SyncNow().first, 0);
  ASSERT_EQ(Send("agentchains"), "ok");  // the agent's next pass, then more syncs
  ASSERT_GE(SyncNow().first, 0);
  ASSERT_GE(SyncNow().first, 0);

  const std::string drop =
      "-A CORV-FIREWALL -m comment --comment \"corvane firewall for dropping marked packets\" -m mark --mark "
      "0x8000/0x8000 -j DROP";
  EXPECT_EQ(FilterRules("CORV-FIREWALL"), std::vector<std::string>{drop});
  EXPECT_EQ(FilterRules("CORV-LOCALNET-GUARD"),
            std::vector<std::string>{"-A CORV-LOCALNET-GUARD -d 127.0.0.0/8 ! -i lo -m comment --comment \"block "
                                     "incoming localnet connections\" -m conntrack ! --ctstate "
                                     "RELATED,ESTABLISHED,DNAT -j DROP"});
  const auto input = FilterRules("INPUT"), output = FilterRules("OUTPUT");
  auto has = [](const std::vector<std::string>& rules, const std::string& target) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const std::string& r) { return r.ends_with("-j " + target); });
  };
  EXPECT_TRUE(has(input, "CORV-LOCALNET-GUARD")) << ::testing::PrintToString(input);
  EXPECT_TRUE(has(input, "CORV-FIREWALL")) << ::testing::PrintToString(input);
  EXPECT_TRUE(has(output, "CORV-FIREWALL")) << ::testing::PrintToString(output);
  EXPECT_FALSE(has(output, "CORV-LOCALNET-GUARD")) << ::testing::PrintToString(output);

  EXPECT_EQ(Connect(*node_, "127.0.0.1", 9999, 3), loopback_ok);
  EXPECT_EQ(InClient({"python3", "-c", kLocalnetProbe, mac, "9999"}), "silent\n");
  EXPECT_GT(DropCount(InNode({"iptables", "-w", "-t", "filter", "-L", "CORV-LOCALNET-GUARD", "-v", "-x", "-n"})), 0);
  ExpectBoth(Connect(*client_, "10.0.0.50", 80, 20), 20);

  StopProxy();
  EXPECT_EQ(Connect(*node_, "127.0.0.1", 9999, 3), loopback_ok) << "with the last run's chains, before a proxy runs";
  StartProxy("iptables");
  EXPECT_EQ(Connect(*node_, "127.0.0.1", 9999, 3), loopback_ok) << "before the new proxy's first sync";
  ASSERT_EQ(Send("agentchains"), "ok");
  FeedWebService();
  ASSERT_GE(SyncNow().first, 0);
  EXPECT_EQ(Connect(*node_, "127.0.0.1", 9999, 3), loopback_ok) << "after it";
  EXPECT_EQ(InClient({"python3", "-c", kLocalnetProbe, mac, "9999"}), "silent\n");
  EXPECT_EQ(FilterRules("CORV-FIREWALL"), std::vector<std::string>{drop});
  EXPECT_EQ(FilterRules("CORV-LOCALNET-GUARD").size(), 1u);
}

// Entry jumps, the guard's rule and a service chain removed behind the
// proxy's back are all back after its next sync, the tables as they were.
TEST_F(ProxyNsTest, EntryRulesRemovedBehindTheProxyComeBack) {
  StartProxy("iptables");
  FeedWebService();
  auto tables = [&] {
    std::istringstream in(InNode({"iptables-save"}));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == ':') line = line.substr(0, line.find(" ["));  // counters move
      out += line + "\n";
    }
    return out;
  };
  ASSERT_EQ(Send("sync").rfind("ok ", 0), 0u);
  const std::string want = tables();
  ASSERT_NE(want.find("-A PREROUTING -m comment --comment \"corvane service portals\" -j CORV-SERVICES"),
            std::string::npos)
      << want;
  InNode({"iptables", "-w", "-t", "nat", "-D", "PREROUTING", "-m", "comment", "--comment", "corvane service portals",
          "-j", "CORV-SERVICES"});
  InNode({"iptables", "-w", "-t", "filter", "-D", "INPUT", "-m", "comment", "--comment", "corvane localnet guard",
          "-j", "CORV-LOCALNET-GUARD"});
  InNode({"iptables", "-w", "-t", "filter", "-F", "CORV-LOCALNET-GUARD"});
  ASSERT_NE(tables(), want);
  ASSERT_EQ(Send("sync").rfind("ok ", 0), 0u);
  EXPECT_EQ(tables(), want);
  ExpectBoth(Connect(*client_, "10.0.0.50", 80, 20), 20);
}

// A host where an earlier version put the guard into the agent's
// CORV-FIREWALL, which OUTPUT enters: every new connection to 127.0.0.1
// times out (so the store and the API server never become ready). The
// proxy's construction takes that guard out before any list arrives.
TEST_F(ProxyNsTest, AnEarlierGuardInTheAgentsChainIsTakenOut) {
  StartInNode({"python3", "-c", kServer, "127.0.0.1", "9999"});
  const std::vector<std::string> guard = {"-m", "comment", "--comment", "block incoming localnet connections",
                                          "-d", "127.0.0.0/8", "!", "-i", "lo", "-m", "conntrack", "!",
                                          "--ctstate", "RELATED,ESTABLISHED,DNAT", "-j", "DROP"};
  auto ipt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"iptables", "-w", "-t", "filter"});
    InNode(args);
  };
  ipt({"-N", "CORV-FIREWALL"});
  std::vector<std::string> add = {"-A", "CORV-FIREWALL"};
  add.insert(add.end(), guard.begin(), guard.end());
  ipt(add);
  ipt({"-I", "OUTPUT", "-j", "CORV-FIREWALL"});
  ipt({"-I", "INPUT", "-j", "CORV-FIREWALL"});
  ipt({"-I", "INPUT", "-m", "comment", "--comment", "corvane localnet guard", "-j", "CORV-FIREWALL"});
  EXPECT_EQ(Connect(*node_, "127.0.0.1", 9999, 1), "{\"timeout\": 1}") << "the fault is not reproduced";

  StartProxy("iptables");
  EXPECT_EQ(Connect(*node_, "127.0.0.1", 9999, 3), "{\"127.0.0.1\": 3}");
  EXPECT_TRUE(FilterRules("CORV-FIREWALL").empty()) << ::testing::PrintToString(FilterRules("CORV-FIREWALL"));
  for (const auto& r : FilterRules("INPUT")) EXPECT_EQ(r.find("localnet guard"), std::string::npos) << r;
}

// A Service with an external IP of the other address family (any
// namespace editor can make one) gets no rule for that address, a warning
// on the object, and every other Service's rules still load: a change to
// another Service reaches the rules and its cluster IP answers.
TEST_F(ProxyNsTest, ABadValueOfOneServiceNeverStopsTheOthers) {
  StartProxy("iptables");
  FeedWebService();
  ASSERT_EQ(Send("service bad 10.0.0.70 80 0"), "ok");
  ASSERT_EQ(Send("externalip bad 2001:db8::7"), "ok");
  ASSERT_EQ(Send("service other 10.0.0.80 80 0"), "ok");
  ASSERT_EQ(Send("endpoints other 8080 10.200.0.12"), "ok");
  const int before = std::atoi(Send("syncs").c_str() + 3);
  ASSERT_GE(SyncNow().first, 0);
  EXPECT_GT(std::atoi(Send("syncs").c_str() + 3), before) << "the restore failed";
  const std::string nat = InNode({"iptables-save", "-t", "nat"});
  EXPECT_NE(nat.find("-d 10.0.0.80/32"), std::string::npos) << nat;
  EXPECT_NE(nat.find("-d 10.0.0.70/32"), std::string::npos) << "the bad Service's other rules" << nat;
  EXPECT_EQ(nat.find("2001:db8::7"), std::string::npos) << nat;
  EXPECT_EQ(Connect(*client_, "10.0.0.80", 80, 5), "{\"10.200.0.12\": 5}");
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0],
            "event Service e2e/bad NotProxied: external IP \"2001:db8::7\" is not proxied: not an IPv4 address");
  // Told once per change, not at every sync.
  ASSERT_GE(SyncNow().first, 0);
  EXPECT_EQ(Events().size(), 1u);
}

// A Service of 20,000 ports and Endpoints of 10,000 addresses: only the
// first ports and entries up to the per-object bounds become rules (a
// warning on each object says so), so the restore text stays small and
// another Service's change still reaches the rules. The sync's time is
// printed as a figure (bench/README.md), not checked.
TEST_F(ProxyNsTest, OneHugeObjectIsBoundedAndTheOthersStillSync) {
  StartProxy("iptables");
  FeedWebService();
  const long base_bytes = SyncNow().second;
  ASSERT_EQ(Send("manyports huge 10.0.0.90 20000"), "ok");
  ASSERT_EQ(Send("service crowd 10.0.0.91 80 0"), "ok");
  ASSERT_EQ(Send("manyendpoints crowd 8080 10000"), "ok");
  const auto [ms, bytes] = SyncNow();
  ASSERT_GE(ms, 0) << "the sync with the huge objects";
  std::cout << "a sync with a 20,000-port Service and 10,000 endpoint addresses took " << ms << " ms, "
            << bytes << " bytes of restore text\n";
  // Each kept port and entry costs a few hundred bytes; the bounds keep
  // the text within a few megabytes whatever the objects hold.
  EXPECT_LT(bytes - base_bytes, 2'000'000);
  const std::string nat = InNode({"iptables-save", "-t", "nat"});
  EXPECT_NE(nat.find("\"e2e/huge:p255 cluster IP\""), std::string::npos);
  EXPECT_EQ(nat.find("\"e2e/huge:p256 cluster IP\""), std::string::npos);
  size_t seps = 0;
  for (size_t at = nat.find("--to-destination 10.6."); at != std::string::npos;
       at = nat.find("--to-destination 10.6.", at + 1)) {
    ++seps;
  }
  EXPECT_EQ(seps, 1000u);
  const auto events = Events();
  EXPECT_THAT(events, ::testing::Contains(
                          "event Service e2e/huge NotProxied: only the first 256 of its 20000 ports are proxied"));
  EXPECT_THAT(events, ::testing::Contains("event Endpoints e2e/crowd NotProxied: only the first 1000 of its 10000 "
                                          "endpoints (address and port) are proxied"));
  // Everyone else's changes still reach the rules.
  ASSERT_EQ(Send("endpoints web 8080 10.200.0.11"), "ok");
  const auto [ms2, bytes2] = SyncNow();
  std::cout << "the next sync took " << ms2 << " ms\n";
  EXPECT_EQ(Connect(*client_, "10.0.0.50", 80, 10), "{\"10.200.0.11\": 10}");
  (void)bytes2;
}

// A load-balanced Service that keeps outside traffic on nodes with its
// endpoints: the node answers its health-check port (what an outside load
// balancer asks) with the count of local endpoints, 503 while there is
// none; its node port then drops outside traffic rather than sending it to
// another node's endpoint, and once an endpoint is local reaches only that
// one, while the cluster IP keeps reaching every endpoint. A second
// Service asking for the same health-check port is told why on the
// Service and gets the port at a later sync once the first has moved.
TEST_F(ProxyNsTest, LocalTrafficServicesAnswerHealthChecksAndStayOnTheNode) {
  StartProxy("iptables");
  ASSERT_EQ(Send("agentchains"), "ok");  // the drop mark's chain is the agent's
  ASSERT_EQ(Send("lbservice local 10.0.0.70 80 30090 31090"), "ok");
  ASSERT_EQ(Send("endpoints local 8080 10.200.0.12@elsewhere"), "ok");
  ASSERT_EQ(Send("synced"), "ok");  // the first sync runs before the answer
  EXPECT_EQ(Health("10.201.0.1", 31090), "503 e2e/local 0");
  EXPECT_EQ(Connect(*client_, "10.201.0.1", 30090, 1), "{\"timeout\": 1}");
  EXPECT_EQ(Connect(*client_, "10.0.0.70", 80, 5), "{\"10.200.0.12\": 5}");

  ASSERT_EQ(Send("endpoints local 8080 10.200.0.11@nstest 10.200.0.12@elsewhere"), "ok");
  const auto changed = std::chrono::steady_clock::now();
  std::string health;
  while ((health = Health("10.201.0.1", 31090)) != "200 e2e/local 1") {
    ASSERT_LT(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(kMinSyncMs) + 5s)
        << "the local endpoint never reached the health check: " << health;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Connect(*client_, "10.201.0.1", 30090, 20), "{\"10.200.0.11\": 20}");
  ExpectBoth(Connect(*client_, "10.0.0.70", 80, 40), 40);
  // Every path and method gets the same answer.
  auto r = client_->Run({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                         "http://10.201.0.1:31090/any/path"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "200");

  ASSERT_EQ(Send("lbservice other 10.0.0.71 80 30091 31090"), "ok");
  ASSERT_EQ(Send("endpoints other 8080 10.200.0.12@elsewhere"), "ok");
  ASSERT_GE(SyncNow().first, 0);
  EXPECT_THAT(Events(), ::testing::Contains(::testing::StartsWith(
                            "event Service e2e/other FailedToStartHealthcheck: node nstest failed to start "
                            "healthcheck \"e2e/other\" on port 31090: ")));
  EXPECT_EQ(Health("10.201.0.1", 31090), "200 e2e/local 1");

  ASSERT_EQ(Send("lbservice local 10.0.0.70 80 30090 31091"), "ok");
  ASSERT_GE(SyncNow().first, 0);
  ASSERT_GE(SyncNow().first, 0);
  EXPECT_EQ(Health("10.201.0.1", 31091), "200 e2e/local 1");
  EXPECT_EQ(Health("10.201.0.1", 31090), "503 e2e/other 0");
}

TEST_F(ProxyNsTest, UserspaceModeReachesBothEndpoints) {
  StartProxy("userspace");
  FeedWebService();
  const std::string saved = InNode({"iptables-save", "-t", "nat"});
  EXPECT_NE(saved.find("-A CORV-PORTALS-CONTAINER -d 10.0.0.50/32"), std::string::npos) << saved;
  EXPECT_NE(saved.find("-j REDIRECT --to-ports"), std::string::npos) << saved;
  ExpectBoth(Connect(*client_, "10.0.0.50", 80, 100), 100);
  ExpectBoth(Connect(*client_, "10.201.0.1", 30080, 100), 100);
  ExpectBoth(Connect(*node_, "10.0.0.50", 80, 20), 20);  // from the node itself, through the host portal

  // UDP: each new flow relayed to an endpoint, its answer back from the service address.
  for (const char* ip : {"10.200.0.11", "10.200.0.12"}) StartInNode({"python3", "-c", kUDPServer, ip, "5353"});
  ASSERT_EQ(Send("service dns 10.0.0.53 53 0 UDP"), "ok");
  ASSERT_EQ(Send("endpoints dns 5353 10.200.0.11 10.200.0.12"), "ok");
  auto r = client_->Run({"python3", "-c", kUDPClient, "10.0.0.53", "53", "20"}, "", 120s);
  ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.status().ToString());
  std::string udp = r->output;
  while (!udp.empty() && udp.back() == '\n') udp.pop_back();
  ExpectBoth(udp, 20);
}

// Removing the other mode's rules on a node that never had them is
// silent and reports no failure, with either back end of the real
// iptables: a missing chain is told by the programs' exit statuses (the
// nf_tables back end words it differently from the legacy one).
TEST(CleanupInANamespace, NothingToRemoveIsNoFailure) {
  auto before = nb::TakeHostSnapshot();
  ASSERT_TRUE(before.ok()) << before.status().ToString();
  for (const std::string suffix : {"-nft", "-legacy"}) {
    auto ns = nb::NetNs::Make();
    ASSERT_TRUE(ns.ok()) << ns.status().ToString();
    {
      auto in = ns->get()->Enter();
      ASSERT_TRUE(in.ok()) << in.status().ToString();
      auto ex = unicorv::pkg::util::exec::New();
      unicorv::pkg::util::iptables::Paths paths;
      paths.iptables = "iptables" + suffix;
      paths.iptables_save = "iptables" + suffix + "-save";
      paths.iptables_restore = "iptables" + suffix + "-restore";
      auto runner = unicorv::pkg::util::iptables::New(*ex, unicorv::pkg::util::iptables::Protocol::kIPv4, paths);
      EXPECT_FALSE(unicorv::pkg::proxy::userspace::CleanupLeftovers(*runner)) << suffix;
      EXPECT_FALSE(unicorv::pkg::proxy::userspace::CleanupLeftovers(*runner)) << suffix << ", again";
      EXPECT_FALSE(unicorv::pkg::proxy::iptables::CleanupLeftovers(*runner)) << suffix;
      EXPECT_FALSE(unicorv::pkg::proxy::iptables::RemoveLegacyLocalnetGuard(*runner)) << suffix;
    }
    ASSERT_TRUE(ns->get()->Stop().ok());
  }
  auto after = nb::TakeHostSnapshot();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->rules, before->rules);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--proxy-driver") {
    return unicorv::pkg::proxy::nstest::DriverMain(argc - 2, argv + 2);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
