#include "pkg/corvlet/network/hostport/hostport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "base/testing/log_capture.h"
#include "base/testing/nodebed/bed.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::network::hostport {
namespace {

namespace nodebed = base::testing::nodebed;

TEST(HostportChainTest, NamesOfBothForms) {
  PortMapping web{"", 8080, 80, "TCP", ""};
  EXPECT_EQ(HostportChainName(web, "web_default"), "CORV-HP-BNKEYVQHK3NIJYUO");
  EXPECT_EQ(GetHostportChain("0123456789ab", web), "CORV-HP-QOWBY46JY62R3OV3");
  // Ports that are no code point all enter as U+FFFD.
  EXPECT_EQ(HostportChainName({"", 55296, 1, "TCP", ""}, "p"), HostportChainName({"", 57343, 1, "TCP", ""}, "p"));
  EXPECT_NE(HostportChainName({"", 55295, 1, "TCP", ""}, "p"), HostportChainName({"", 55296, 1, "TCP", ""}, "p"));
  // The protocol's case, and the address of a bound mapping, make others.
  EXPECT_NE(HostportChainName({"", 8080, 80, "tcp", ""}, "web_default"), "CORV-HP-BNKEYVQHK3NIJYUO");
  EXPECT_NE(HostportChainName({"", 8080, 80, "TCP", "10.0.0.1"}, "web_default"), "CORV-HP-BNKEYVQHK3NIJYUO");
}

struct HeldPorts final : PortOpener {
  base::Result<std::shared_ptr<util::iptables::Closeable>> OpenLocalPort(const util::iptables::LocalPort& lp) override {
    opened.push_back(lp);
    return inner.OpenLocalPort(lp);
  }
  std::set<int> refused;
  proxy::testing::FakePortOpener inner{&refused};
  std::vector<util::iptables::LocalPort> opened;
};

TEST(HostportSyncerTest, FirstSyncRestoresTheSevenLines) {
  proxy::testing::FakeIPTables ipt;
  ipt.nat_chains = {"CORV-HOSTPORTS"};
  auto opener = std::make_shared<HeldPorts>();
  auto s = NewHostportSyncer(ipt, opener);
  PodPortMapping web{"default", "web", {{"http", 8080, 80, "TCP", ""}, {"none", 0, 81, "TCP", ""}}, false, "10.1.0.5"};
  ASSERT_TRUE(s->OpenPodHostportsAndSync(web, "cbr0", {}).ok());
  ASSERT_EQ(ipt.restores.size(), 1u);
  const std::string c = "\"web_default hostport 8080\"";
  EXPECT_EQ(ipt.restores[0],
            "*nat\n:CORV-HOSTPORTS - [0:0]\n:CORV-HP-BNKEYVQHK3NIJYUO - [0:0]\n"
            "-A CORV-HOSTPORTS -m comment --comment " + c + " -m tcp -p tcp --dport 8080 -j CORV-HP-BNKEYVQHK3NIJYUO\n"
            "-A CORV-HP-BNKEYVQHK3NIJYUO -m comment --comment " + c + " -s 10.1.0.5 -j CORV-MARK-MASQ\n"
            "-A CORV-HP-BNKEYVQHK3NIJYUO -m comment --comment " + c +
            " -m tcp -p tcp -j DNAT --to-destination=10.1.0.5:80\nCOMMIT\n");
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0].port, 8080);
  EXPECT_EQ(opener->opened[0].protocol, "tcp");

  // A host-network pod without an address fails the whole sync, which tells
  // how long it took all the same, as a duration: under a second a fraction
  // of its unit, never whole milliseconds but by a nanosecond's chance.
  PodPortMapping host{"default", "h", {}, true, ""};
  {
    base::testing::ScopedVerbosity v(4);
    base::testing::LogCapture log;
    EXPECT_EQ(s->SyncHostports("cbr0", {web, host}).message(), "Invalid or missing pod h_default IP");
    const std::regex took(R"(syncHostportsRules took ([0-9]+(\.[0-9]+)?(ns|µs|s)|[0-9]+\.[0-9]+ms))");
    EXPECT_EQ(std::ranges::count_if(log.Lines(), [&](const std::string& l) { return std::regex_match(l, took); }), 1);
  }
  EXPECT_EQ(ipt.restores.size(), 1u);
  // An empty list empties and deletes the pod's chain.
  ipt.nat_chains = {"CORV-HOSTPORTS", "CORV-HP-BNKEYVQHK3NIJYUO"};
  ASSERT_TRUE(s->SyncHostports("cbr0", {}).ok());
  EXPECT_EQ(ipt.restores[1], "*nat\n:CORV-HOSTPORTS - [0:0]\n:CORV-HP-BNKEYVQHK3NIJYUO - [0:0]\n"
                             "-X CORV-HP-BNKEYVQHK3NIJYUO\nCOMMIT\n");
}

TEST(HostPortManagerTest, NothingToDoRunsNothing) {
  proxy::testing::FakeIPTables ipt;
  auto m = NewHostportManager(ipt, std::make_shared<HeldPorts>());
  PodPortMapping none{"default", "web", {{"", 0, 80, "TCP", ""}}, false, "10.1.0.5"};
  PodPortMapping host{"default", "web", {{"", 8080, 80, "TCP", ""}}, true, "10.1.0.5"};
  for (const PodPortMapping* p : std::vector<const PodPortMapping*>{&none, &host, nullptr}) {
    EXPECT_TRUE(m->Add("id", p, "cbr0").ok());
    EXPECT_TRUE(m->Remove("id", p).ok());
  }
  EXPECT_TRUE(ipt.restores.empty());
  EXPECT_TRUE(ipt.rules.empty());
  PodPortMapping noip{"default", "web", {{"", 8080, 80, "TCP", ""}}, false, "fd00::1"};
  EXPECT_EQ(m->Add("id", &noip, "cbr0").message(), "invalid or missing IP of pod web_default");
}

// Bound to the address it names: a second socket on that port and
// address fails, while the port on another address is still free.
TEST(HostPortManagerTest, RealRulesAndSocketsInANamespace) {
  auto ns = nodebed::NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  auto in = (*ns)->Enter();
  ASSERT_TRUE(in.ok());
  auto ex = util::exec::New();
  auto ipt = util::iptables::New(*ex, util::iptables::Protocol::kIPv4);
  ASSERT_TRUE(ipt->EnsureChain("nat", kMarkMasqChain).ok());
  auto m = NewHostportManager(*ipt);
  const std::string veth = (*ns)->info().veth_address;
  PodPortMapping web{"default", "web", {{"a", 18080, 80, "TCP", veth}, {"b", 18081, 81, "UDP", ""}}, false, "10.1.0.5"};
  ASSERT_TRUE(m->Add("sandbox1", &web, "cbr0").ok());
  auto save = [&] {
    std::string out;
    EXPECT_TRUE(ipt->SaveInto("nat", &out).ok());
    return out;
  };
  std::string nat = save();
  const std::string a = GetHostportChain("sandbox1", web.PortMappings[0]);
  const std::string b = GetHostportChain("sandbox1", web.PortMappings[1]);
  EXPECT_NE(nat.find("-A CORV-HOSTPORTS -d " + veth + "/32 -p tcp -m comment --comment \"web_default hostport 18080\" "
                     "-m tcp --dport 18080 -j " + a),
            std::string::npos) << nat;
  EXPECT_NE(nat.find("--to-destination 10.1.0.5:81"), std::string::npos) << nat;
  // The second mapping's dispatch stands first.
  EXPECT_LT(nat.find("-j " + b), nat.find("-j " + a)) << nat;

  auto bind_tcp = [](const std::string& ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_FALSE(bind_tcp(veth, 18080)) << "the host port is held on its address";
  EXPECT_TRUE(bind_tcp("127.0.0.1", 18080)) << "other addresses stay free";
  // A second Add while the ports are held fails on the socket.
  EXPECT_TRUE(m->Add("sandbox1", &web, "cbr0").message().starts_with("cannot open hostport 18080 for pod web_default"));

  ASSERT_TRUE(m->Remove("sandbox1", &web).ok());
  nat = save();
  EXPECT_EQ(nat.find(a), std::string::npos) << nat;
  EXPECT_EQ(nat.find(b), std::string::npos) << nat;
  EXPECT_NE(nat.find(":CORV-HOSTPORTS"), std::string::npos) << nat;
  EXPECT_TRUE(bind_tcp(veth, 18080)) << "the port is let go";
}


// The manager's Remove also takes away what the syncer made for the same
// mapping: its chain and the dispatch rule that jumps to it.
TEST(HostPortManagerTest, RemoveTakesTheSyncersChainsToo) {
  auto ns = nodebed::NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  auto in = (*ns)->Enter();
  ASSERT_TRUE(in.ok());
  auto ex = util::exec::New();
  auto ipt = util::iptables::New(*ex, util::iptables::Protocol::kIPv4);
  ASSERT_TRUE(ipt->EnsureChain("nat", kMarkMasqChain).ok());
  // No socket is opened: the fake opener only notes the ports.
  auto s = NewHostportSyncer(*ipt, std::make_shared<HeldPorts>());
  auto m = NewHostportManager(*ipt, std::make_shared<HeldPorts>());
  PodPortMapping web{"default", "web", {{"http", 8080, 80, "TCP", ""}}, false, "10.1.0.5"};
  ASSERT_TRUE(s->OpenPodHostportsAndSync(web, "cbr0", {}).ok());
  const std::string chain = HostportChainName(web.PortMappings[0], "web_default");
  std::string nat;
  ASSERT_TRUE(ipt->SaveInto("nat", &nat).ok());
  ASSERT_NE(nat.find(":" + chain), std::string::npos) << nat;
  ASSERT_NE(nat.find("-j " + chain), std::string::npos) << nat;

  ASSERT_TRUE(m->Remove("sandbox1", &web).ok());
  nat.clear();
  ASSERT_TRUE(ipt->SaveInto("nat", &nat).ok());
  EXPECT_EQ(nat.find(chain), std::string::npos) << nat;
  EXPECT_NE(nat.find(":CORV-HOSTPORTS"), std::string::npos) << nat;
}

// A mapping without an address holds its port on every address of both
// families: no other process binds it, on IPv4 or on IPv6, until removed.
TEST(HostPortManagerTest, APortWithoutAnAddressIsHeldOnBothFamilies) {
  auto ns = nodebed::NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  auto in = (*ns)->Enter();
  ASSERT_TRUE(in.ok());
  auto ex = util::exec::New();
  auto ipt = util::iptables::New(*ex, util::iptables::Protocol::kIPv4);
  ASSERT_TRUE(ipt->EnsureChain("nat", kMarkMasqChain).ok());
  auto m = NewHostportManager(*ipt);
  // Whether a socket of `family` (IPv6 ones for IPv6 alone) binds the
  // port on that family's wildcard address; `port` 0: any, and the one
  // the kernel gave is stored there.
  auto binds = [](int family, int type, int* port) {
    int fd = ::socket(family, type, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      int only = *port == 0 ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(*port));
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(*port));
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      len = sizeof *a;
    }
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (ok && *port == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      *port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ::close(fd);
    return ok;
  };
  struct Case {
    const char* protocol;
    int type;
  };
  for (const Case& c : {Case{"TCP", SOCK_STREAM}, Case{"UDP", SOCK_DGRAM}}) {
    int port = 0;  // free on both families in this namespace
    ASSERT_TRUE(binds(AF_INET6, c.type, &port)) << c.protocol;
    PodPortMapping web{"default", "web", {{"p", port, 80, c.protocol, ""}}, false, "10.1.0.5"};
    const std::string id = std::string("sandbox-") + c.protocol;
    ASSERT_TRUE(m->Add(id, &web, "cbr0").ok()) << c.protocol;
    EXPECT_FALSE(binds(AF_INET6, c.type, &port)) << c.protocol << ": the port is held on IPv6 addresses";
    EXPECT_FALSE(binds(AF_INET, c.type, &port)) << c.protocol << ": and on IPv4 ones";
    ASSERT_TRUE(m->Remove(id, &web).ok()) << c.protocol;
    EXPECT_TRUE(binds(AF_INET6, c.type, &port)) << c.protocol << ": let go on IPv6";
    EXPECT_TRUE(binds(AF_INET, c.type, &port)) << c.protocol << ": let go on IPv4";
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::network::hostport
