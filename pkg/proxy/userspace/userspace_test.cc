#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/cores.h"
#include "base/http/loop_call.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "base/testing/log_capture.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/runtime/testing/panic_recorder.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/proxy/userspace/loadbalancer.h"
#include "pkg/proxy/userspace/port_allocator.h"
#include "pkg/proxy/userspace/proxier.h"
#include "pkg/proxy/userspace/tcp_relay.h"
#include "machinery/util/rand/rand.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/slice/slice.h"

namespace unicorv::pkg::proxy::userspace {
namespace {

using namespace std::chrono_literals;
using proxy::testing::MakeEndpoints;

TEST(LoadBalancerTest, RoundRobinInTheShuffledOrder) {
  LoadBalancerRR lb;
  ServicePortName svc{"ns", "a", "p"};
  EXPECT_TRUE(base::Is(lb.NextEndpoint(svc, "1.2.3.4:5", false).status(), kErrMissingServiceEntry));
  lb.OnEndpointsAdd(MakeEndpoints("ns", "a", "p", 80, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) first.push_back(*lb.NextEndpoint(svc, "1.2.3.4:5", false));
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*lb.NextEndpoint(svc, "1.2.3.4:5", false), first[i]);
  // The same endpoints in another order change nothing.
  auto order = lb.Endpoints(svc);
  lb.OnEndpointsUpdate(MakeEndpoints("ns", "a", "p", 80, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}),
                       MakeEndpoints("ns", "a", "p", 80, {"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(lb.Endpoints(svc), order);
  // IPv6 endpoints are written in brackets; a missing port name empties its list.
  lb.OnEndpointsUpdate(MakeEndpoints("ns", "a", "p", 80, {"10.0.0.1"}), MakeEndpoints("ns", "a", "q", 80, {"fd00::1"}));
  EXPECT_TRUE(base::Is(lb.NextEndpoint(svc, "1.2.3.4:5", false).status(), kErrMissingEndpoints));
  EXPECT_EQ(*lb.NextEndpoint({"ns", "a", "q"}, "1.2.3.4:5", false), "[fd00::1]:80");
}

TEST(LoadBalancerTest, TheShuffleDrawsFromTheProcessWideSource) {
  // Reseeding the process-wide source repeats the balancer's order, as it
  // repeats every other shuffle of the process.
  std::vector<std::string> ips, endpoints;
  for (int i = 1; i <= 12; ++i) {
    ips.push_back(fmt::format("10.0.0.{}", i));
    endpoints.push_back(fmt::format("10.0.0.{}:80", i));
  }
  for (int64_t seed : {1, 7, 12345}) {
    LoadBalancerRR lb;
    machinery::util::rand::Seed(seed);
    lb.OnEndpointsAdd(MakeEndpoints("ns", "a", "p", 80, ips));
    machinery::util::rand::Seed(seed);
    EXPECT_EQ(lb.Endpoints({"ns", "a", "p"}), pkg::util::slice::ShuffleStrings(endpoints)) << "seed " << seed;
  }
}

TEST(LoadBalancerTest, APortWithoutReadyAddressesIsAbsent) {
  LoadBalancerRR lb;
  // Unusable addresses still name the port: its state exists, empty.
  lb.OnEndpointsAdd(MakeEndpoints("ns", "a", "p", 0, {"10.0.0.1"}));
  EXPECT_TRUE(base::Is(lb.NextEndpoint({"ns", "a", "p"}, "1.2.3.4:5", false).status(), kErrMissingEndpoints));
  // No address at all: the port is not named, so no state is made.
  lb.OnEndpointsAdd(MakeEndpoints("ns", "b", "p", 80, {}));
  EXPECT_TRUE(
      base::Is(lb.NextEndpoint({"ns", "b", "p"}, "1.2.3.4:5", false).status(), kErrMissingServiceEntry));
}

TEST(LoadBalancerTest, ClientIPAffinityAndItsTimeToLive) {
  auto now = std::chrono::system_clock::now();
  LoadBalancerRR lb([&] { return now; });
  ServicePortName svc{"ns", "a", ""};
  ASSERT_TRUE(lb.NewService(svc, "ClientIP", 180).ok());
  lb.OnEndpointsAdd(MakeEndpoints("ns", "a", "", 80, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  std::string a = *lb.NextEndpoint(svc, "1.1.1.1:1000", false);
  EXPECT_EQ(*lb.NextEndpoint(svc, "1.1.1.1:2000", false), a);  // same IP, other port
  std::string b = *lb.NextEndpoint(svc, "2.2.2.2:1000", false);
  EXPECT_NE(a, b);
  now += 179min + 59s;
  EXPECT_EQ(*lb.NextEndpoint(svc, "1.1.1.1:3", false), a);  // honoured, and refreshed
  now += 180min;
  lb.CleanupStaleStickySessions(svc);
  std::string c = *lb.NextEndpoint(svc, "1.1.1.1:3", false);  // entry gone: next in turn
  EXPECT_NE(c, a);
  // Reset moves the client to the next endpoint.
  std::string d = *lb.NextEndpoint(svc, "1.1.1.1:3", true);
  EXPECT_NE(d, c);
  EXPECT_EQ(*lb.NextEndpoint(svc, "1.1.1.1:3", false), d);
  EXPECT_FALSE(lb.NextEndpoint(svc, "no-port", false).ok());
  // An endpoint that leaves takes its clients' entries along, each named.
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  lb.OnEndpointsUpdate(MakeEndpoints("ns", "a", "", 80, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}),
                       MakeEndpoints("ns", "a", "", 80, {"10.0.0.9"}));
  base::SetVerbosity(verbosity);
  EXPECT_TRUE(log.Has("Removing client: 1.1.1.1 from affinityMap for service \"" + svc.String() + "\""));
  EXPECT_EQ(*lb.NextEndpoint(svc, "1.1.1.1:3", false), "10.0.0.9:80");
}

// An entry is honoured while fewer whole minutes than its time-to-live have
// passed since its last use, whether or not the periodic sweep ran; once
// passed over, the client takes the next endpoint in turn and keeps it.
TEST(LoadBalancerTest, AnAffinityEntryLivesFewerMinutesThanItsTimeToLive) {
  struct Case {
    std::string name;
    std::chrono::system_clock::duration idle;
    bool swept;
    bool honoured;
  } cases[] = {
      {"just under, unswept", 179min + 59s, false, true},
      {"just under, swept", 179min + 59s, true, true},
      {"reached, unswept", 180min, false, false},
      {"reached, swept", 180min, true, false},
  };
  for (const auto& c : cases) {
    auto now = std::chrono::system_clock::now();
    LoadBalancerRR lb([&] { return now; });
    ServicePortName svc{"ns", "a", ""};
    ASSERT_TRUE(lb.NewService(svc, "ClientIP", 180).ok());
    lb.OnEndpointsAdd(MakeEndpoints("ns", "a", "", 80, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    const std::string first = *lb.NextEndpoint(svc, "1.1.1.1:1", false);
    now += c.idle;
    if (c.swept) lb.CleanupStaleStickySessions(svc);
    const std::string got = *lb.NextEndpoint(svc, "1.1.1.1:2", false);
    if (c.honoured) {
      EXPECT_EQ(got, first) << c.name;
    } else {
      EXPECT_NE(got, first) << c.name;
      EXPECT_EQ(*lb.NextEndpoint(svc, "1.1.1.1:3", false), got) << c.name << ": the entry now holds the new endpoint";
    }
  }
}

// Without affinity the client address is never parsed; an endpoint that
// leaves takes only its own clients' entries.
TEST(LoadBalancerTest, AffinityOffIgnoresTheAddressAndADroppedEndpointKeepsOtherClients) {
  LoadBalancerRR off;
  ServicePortName plain{"ns", "plain", ""};
  off.OnEndpointsAdd(MakeEndpoints("ns", "plain", "", 80, {"10.0.0.1"}));
  auto any = off.NextEndpoint(plain, "no-port", false);
  ASSERT_TRUE(any.ok()) << any.status().message();
  EXPECT_EQ(*any, "10.0.0.1:80");

  LoadBalancerRR lb;
  ServicePortName svc{"ns", "a", ""};
  ASSERT_TRUE(lb.NewService(svc, "ClientIP", 180).ok());
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  lb.OnEndpointsAdd(MakeEndpoints("ns", "a", "", 80, ips));
  // Six clients, two on each endpoint; the first client's endpoint leaves.
  std::map<std::string, std::vector<std::string>> clients_of;
  std::string dropped;
  for (int i = 0; i < 6; ++i) {
    const std::string ip = fmt::format("1.1.1.{}", i);
    const std::string ep = *lb.NextEndpoint(svc, ip + ":1", false);
    if (i == 0) dropped = ep;
    clients_of[ep].push_back(ip);
  }
  ASSERT_EQ(clients_of.size(), 3u);
  std::vector<std::string> kept;
  for (const auto& ip : ips) {
    if (ip + ":80" != dropped) kept.push_back(ip);
  }
  lb.OnEndpointsUpdate(MakeEndpoints("ns", "a", "", 80, ips), MakeEndpoints("ns", "a", "", 80, kept));
  // Asked endpoint by endpoint: clients handed out afresh would alternate.
  for (const auto& [ep, clients] : clients_of) {
    if (ep == dropped) continue;
    for (const auto& ip : clients) EXPECT_EQ(*lb.NextEndpoint(svc, ip + ":2", false), ep) << ip;
  }
  for (const auto& ip : clients_of[dropped]) EXPECT_NE(*lb.NextEndpoint(svc, ip + ":2", false), dropped) << ip;
}

TEST(PortAllocatorTest, SystemChosenAndRange) {
  auto sys = NewPortAllocator({0, 10});
  EXPECT_EQ(*sys->AllocateNext(), 0);
  auto one = NewPortAllocator({40000, 1});
  EXPECT_EQ(*one->AllocateNext(), 40000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Is(one->AllocateNext().status(), kErrPortRangeExhausted));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  one->Release(40000);
  EXPECT_EQ(*one->AllocateNext(), 40000);  // the filler finds it again
  auto hundred = NewPortAllocator({41000, 100});
  std::set<int> got;
  for (int i = 0; i < 100; ++i) got.insert(*hundred->AllocateNext());
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(*got.begin(), 41000);
  EXPECT_EQ(*got.rbegin(), 41099);
  EXPECT_FALSE(hundred->AllocateNext().ok());
  EXPECT_FALSE(NewPortRangeAllocator({0, 0}).ok());
  // Ports beside the range, and port 0, are not the allocator's to free.
  auto single = NewPortAllocator({42000, 1});
  ASSERT_EQ(*single->AllocateNext(), 42000);
  for (int outside : {41999, 42001, 0}) single->Release(outside);
  EXPECT_TRUE(base::Is(single->AllocateNext().status(), kErrPortRangeExhausted));
}

TEST(PortalArgsTest, RulesOfTheParts) {
  ServicePortName svc{"default", "shop", "api"};
  EXPECT_EQ(ContainerPortalArgs("10.0.0.10", false, false, 80, "TCP", "0.0.0.0", 41000, svc),
            (std::vector<std::string>{"-m", "comment", "--comment", "default/shop:api", "-p", "tcp", "-m", "tcp",
                                      "--dport", "80", "-d", "10.0.0.10/32", "-j", "REDIRECT", "--to-ports", "41000"}));
  EXPECT_EQ(HostPortalArgs("10.0.0.10", false, 80, "TCP", "0.0.0.0", 41000, svc, "192.168.1.5").back(),
            "192.168.1.5:41000");
  EXPECT_EQ(ContainerPortalArgs("10.0.0.10", false, false, 80, "TCP", "192.168.1.5", 41000, svc).back(),
            "192.168.1.5:41000");
  EXPECT_EQ(ContainerNodePortArgs(30080, "UDP", "0.0.0.0", 41000, svc),
            (std::vector<std::string>{"-m", "comment", "--comment", "default/shop:api", "-p", "udp", "-m", "udp",
                                      "--dport", "30080", "-j", "REDIRECT", "--to-ports", "41000"}));
  EXPECT_EQ(HostNodePortArgs(30080, "TCP", "0.0.0.0", 41000, svc, "192.168.1.5"),
            (std::vector<std::string>{"-m", "comment", "--comment", "default/shop:api", "-p", "tcp", "-m", "tcp",
                                      "--dport", "30080", "-j", "DNAT", "--to-destination", "192.168.1.5:41000"}));
  EXPECT_EQ(NonLocalNodePortArgs(30080, "TCP", 41000, svc),
            (std::vector<std::string>{"-m", "comment", "--comment", "default/shop:api", "-p", "tcp", "-m", "tcp",
                                      "--dport", "41000", "-m", "comment", "--comment", "default/shop:api", "-m",
                                      "state", "--state", "NEW", "-j", "ACCEPT"}));
}

// A flush tries every chain; the failures are logged as one list and
// returned together.
TEST(UserspaceCleanupTest, AFlushTriesEveryChainAndListsItsFailures) {
  proxy::testing::FakeIPTables ipt;
  ASSERT_TRUE(ipt.EnsureChain("nat", "CORV-PORTALS-HOST").ok());
  base::testing::LogCapture log;
  auto st = IptablesFlush(ipt);
  EXPECT_EQ(ipt.removals.size(), 5u);
  ASSERT_FALSE(st.ok());
  const std::string missing = "[no chain CORV-PORTALS-CONTAINER: no such chain, no chain CORV-NODEPORT-CONTAINER: no "
                              "such chain, no chain CORV-NODEPORT-HOST: no such chain, no chain "
                              "CORV-NODEPORT-NON-LOCAL: no such chain]";
  EXPECT_EQ(st.message(), missing);
  EXPECT_TRUE(log.Has("Some errors flushing old iptables portals: [no chain CORV-PORTALS-CONTAINER: no such chain "
                      "no chain CORV-NODEPORT-CONTAINER: no such chain no chain CORV-NODEPORT-HOST: no such chain "
                      "no chain CORV-NODEPORT-NON-LOCAL: no such chain]"))
      << ::testing::PrintToString(log.Lines());
  ipt.chains = {"nat CORV-PORTALS-CONTAINER", "nat CORV-PORTALS-HOST", "nat CORV-NODEPORT-CONTAINER",
                "nat CORV-NODEPORT-HOST", "filter CORV-NODEPORT-NON-LOCAL"};
  EXPECT_TRUE(IptablesFlush(ipt).ok());
}

// The jumps go host before container; the chains are emptied and dropped
// portals first, then node ports host before container, then the filter's.
TEST(UserspaceCleanupTest, NothingToRemoveIsNoFailureAndTheOrderIsFixed) {
  proxy::testing::FakeIPTables ipt;
  EXPECT_FALSE(CleanupLeftovers(ipt));
  ASSERT_TRUE(IptablesInit(ipt).ok());
  EXPECT_EQ(ipt.chains.size(), 5u);
  ipt.removals.clear();
  EXPECT_FALSE(CleanupLeftovers(ipt));
  EXPECT_TRUE(ipt.chains.empty());
  EXPECT_TRUE(ipt.rules.empty());
  std::vector<std::string> steps;
  for (const auto& r : ipt.removals) {
    // A jump's delete by its table, its built-in chain and its target.
    if (r.starts_with("-D ")) {
      auto words = base::strings::Split(r, ' ');
      steps.push_back(fmt::format("-D {} {} {}", words[1], words[2], words.back()));
    } else {
      steps.push_back(r);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "-D nat OUTPUT CORV-PORTALS-HOST",
                       "-D nat PREROUTING CORV-PORTALS-CONTAINER",
                       "-D nat OUTPUT CORV-NODEPORT-HOST",
                       "-D nat PREROUTING CORV-NODEPORT-CONTAINER",
                       "-D filter INPUT CORV-NODEPORT-NON-LOCAL",
                       "-F nat CORV-PORTALS-CONTAINER",
                       "-X nat CORV-PORTALS-CONTAINER",
                       "-F nat CORV-PORTALS-HOST",
                       "-X nat CORV-PORTALS-HOST",
                       "-F nat CORV-NODEPORT-HOST",
                       "-X nat CORV-NODEPORT-HOST",
                       "-F nat CORV-NODEPORT-CONTAINER",
                       "-X nat CORV-NODEPORT-CONTAINER",
                       "-F filter CORV-NODEPORT-NON-LOCAL",
                       "-X filter CORV-NODEPORT-NON-LOCAL",
                   }));
  EXPECT_FALSE(CleanupLeftovers(ipt));
}

TEST(ProxySocketTest, ProtocolsAndKernelChosenPort) {
  EXPECT_EQ(NewProxySocket("sctp", "127.0.0.1", 0).status().message(), "unknown protocol \"sctp\"");
  auto s = NewProxySocket("tcp", "127.0.0.1", 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->ListenPort(), 0);
  EXPECT_NE((*s)->Addr(), "127.0.0.1:0");
}

// Hands out a fixed list of endpoints in turn, noting each ask's affinity
// reset; past the list, no endpoint.
class ScriptedBalancer final : public LoadBalancer {
 public:
  explicit ScriptedBalancer(std::vector<std::string> endpoints) : endpoints_(std::move(endpoints)) {}
  void CleanupStaleStickySessions(const ServicePortName&) override {}
  void DeleteService(const ServicePortName&) override {}
  base::Status NewService(const ServicePortName&, const std::string&, int) override { return base::OkStatus(); }
  base::Result<std::string> NextEndpoint(const ServicePortName&, const std::string&, bool reset) override {
    std::lock_guard<std::mutex> g(mu_);
    resets_.push_back(reset);
    if (next_ >= endpoints_.size()) return base::NotFound("no endpoints left");
    return endpoints_[next_++];
  }
  bool ServiceHasEndpoints(const ServicePortName&) override {
    std::lock_guard<std::mutex> g(mu_);
    return next_ < endpoints_.size();
  }

  // Each ask's affinity reset, in order.
  std::vector<bool> resets() {
    std::lock_guard<std::mutex> g(mu_);
    return resets_;
  }

 private:
  std::mutex mu_;  // a relay asks from the event loops
  std::vector<bool> resets_;
  std::vector<std::string> endpoints_;
  size_t next_ = 0;
};

// A loopback TCP socket: listening (connects succeed) or only bound (connects
// are refused, and the port stays taken while it lives).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (listening && ::listen(fd_, 4) != 0) return;
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::string addr;

 private:
  int fd_;
};

std::string PeerOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
}

// The same schedule two ways: a dial that waits (a UDP flow's, which never
// does), and a TCP relay's on the event loops, whose client is closed when
// no endpoint took it.
TEST(ProxySocketTest, AnEndpointThatRefusesGivesWayToTheNextWithTheAffinityReset) {
  LoopbackPort live(true), refused1(false), refused2(false), refused3(false), refused4(false);
  for (const auto* p : {&live, &refused1, &refused2, &refused3, &refused4}) ASSERT_FALSE(p->addr.empty());
  const ServicePortName svc{"ns", "web", "http"};
  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    std::string connected;  // empty: no connection
    std::string error;
    std::vector<bool> resets;
    size_t dial_failures;
  } cases[] = {
      {"first answers", {live.addr}, live.addr, "", {false}, 0},
      {"refused, then one that answers", {refused1.addr, live.addr}, live.addr, "", {false, true}, 1},
      {"four refuse",
       {refused1.addr, refused2.addr, refused3.addr, refused4.addr, live.addr},
       "",
       "failed to connect to an endpoint.",
       {false, true, true, true},
       4},
      {"no endpoint", {}, "", "no endpoints left", {false}, 0},
      {"refused, then no endpoint", {refused1.addr}, "", "no endpoints left", {false, true}, 1},
  };
  auto dial_failures = [](const std::vector<std::string>& lines) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Dial failed: "); }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("waiting");
      ScriptedBalancer lb(c.endpoints);
      base::testing::LogCapture log;
      auto fd = TryConnectEndpoints(svc, "10.0.0.9:4000", "tcp", &lb);
      if (c.connected.empty()) {
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.status().message(), c.error);
      } else {
        ASSERT_TRUE(fd.ok()) << fd.status().message();
        EXPECT_EQ(PeerOf(*fd), c.connected);
        ::close(*fd);
        ::close(::accept4(live.fd(), nullptr, nullptr, SOCK_CLOEXEC));  // the live port's queue empty again
      }
      EXPECT_EQ(lb.resets(), c.resets);
      EXPECT_EQ(dial_failures(log.Lines()), c.dial_failures) << ::testing::PrintToString(log.Lines());
    }
    {
      SCOPED_TRACE("on the loops");
      ScriptedBalancer lb(c.endpoints);
      base::testing::LogCapture log;
      auto info = std::make_shared<ServiceInfo>();
      auto s = NewProxySocket("tcp", "127.0.0.1", 0);
      ASSERT_TRUE(s.ok()) << s.status().message();
      info->socket = *s;
      std::thread loop([&] { info->socket->ProxyLoop(svc, info, &lb); });
      const std::string addr = info->socket->Addr();
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str())));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
      if (c.connected.empty()) {
        pollfd p{client, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1) << "waiting for the client's end";
        EXPECT_TRUE(log.WaitFor("Failed to connect to balancer: " + c.error, 10s)) << ::testing::PrintToString(log.Lines());
      } else {
        pollfd p{live.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1) << "waiting for the relay to reach " << c.connected;
        ::close(::accept4(live.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      }
      ::close(client);
      info->SetAlive(false);
      ASSERT_TRUE(info->socket->Close().ok());
      loop.join();
      info->relays->End();
      EXPECT_EQ(lb.resets(), c.resets);
      EXPECT_EQ(dial_failures(log.Lines()), c.dial_failures) << ::testing::PrintToString(log.Lines());
    }
  }
}

TEST(UserspaceProxierTest, LocalhostIsRefused) {
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  ProxierConfig c;
  c.load_balancer = &lb;
  c.listen_ip = "127.0.0.1";
  c.host_ip = "10.0.0.1";
  c.iptables = &ipt;
  EXPECT_EQ(Proxier::New(std::move(c)).status().message(), "cannot proxy on localhost");
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket of the test's own, closed with it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The next read of `fd` within 10 s: its bytes, "EOF", the error's text,
// or "nothing within 10 s".
std::string NextRead(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return "nothing within 10 s";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::strerror(errno);
  return n == 0 ? "EOF" : std::string(buf, static_cast<size_t>(n));
}

void SendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size())) << std::strerror(errno);
}

// One service port on a loopback proxy socket, relaying to one endpoint on
// loopback, its loop on a thread of its own.
class RelayTest : public ::testing::Test {
 protected:
  // `idle`: how long a UDP flow lasts without traffic.
  void Start(const std::string& protocol, int endpoint_port, std::chrono::milliseconds idle = 1h) {
    lb_.OnEndpointsAdd(MakeEndpoints("ns", "relay", "", endpoint_port, {"127.0.0.1"}));
    auto s = NewProxySocket(protocol, "127.0.0.1", 0);
    ASSERT_TRUE(s.ok()) << s.status().message();
    info_->socket = *s;
    info_->timeout = idle;
    const std::string addr = info_->socket->Addr();
    proxy_port_ = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    loop_ = std::thread([this] { info_->socket->ProxyLoop(svc_, info_, &asks_); });
  }

  // Stops the service port as the proxier does when the service goes.
  void StopPort() {
    info_->SetAlive(false);
    ASSERT_TRUE(info_->socket->Close().ok());
    loop_.join();
  }

  // End, which must return while the test waits.
  void EndRelays() {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([relays = info_->relays, done] {
      relays->End();
      done->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "waiting for End to end the relays";
  }

  void TearDown() override {
    if (loop_.joinable()) StopPort();
  }

  // The round robin, its asks counted.
  class CountingBalancer final : public LoadBalancer {
   public:
    explicit CountingBalancer(LoadBalancer& lb) : lb_(lb) {}
    void CleanupStaleStickySessions(const ServicePortName& s) override { lb_.CleanupStaleStickySessions(s); }
    void DeleteService(const ServicePortName& s) override { lb_.DeleteService(s); }
    base::Status NewService(const ServicePortName& s, const std::string& a, int t) override {
      return lb_.NewService(s, a, t);
    }
    base::Result<std::string> NextEndpoint(const ServicePortName& s, const std::string& c, bool reset) override {
      auto ep = lb_.NextEndpoint(s, c, reset);
      std::lock_guard<std::mutex> g(mu_);
      ++asks_;
      cv_.notify_all();
      return ep;
    }
    bool ServiceHasEndpoints(const ServicePortName& s) override { return lb_.ServiceHasEndpoints(s); }
    // Whether `n` asks came within 30 s.
    bool AtLeast(size_t n) {
      std::unique_lock<std::mutex> l(mu_);
      return cv_.wait_for(l, 30s, [&] { return asks_ >= n; });
    }

   private:
    LoadBalancer& lb_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t asks_ = 0;
  };

  LoadBalancerRR lb_;
  CountingBalancer asks_{lb_};
  ServicePortName svc_{"ns", "relay", ""};
  std::shared_ptr<ServiceInfo> info_ = std::make_shared<ServiceInfo>();
  int proxy_port_ = 0;
  std::thread loop_;
};

TEST_F(RelayTest, AStoppedPortKeepsItsConnectionUntilTheRelaysEnd) {
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 4), 0);
  Start("tcp", PortOf(endpoint.fd));
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto proxy = Loopback(proxy_port_);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0) << std::strerror(errno);
  pollfd p{endpoint.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for the relay to connect to the endpoint";
  Fd server(::accept4(endpoint.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.fd, 0);
  SendText(client.fd, "hi");
  EXPECT_EQ(NextRead(server.fd), "hi");

  StopPort();
  SendText(server.fd, "still here");
  EXPECT_EQ(NextRead(client.fd), "still here");

  EndRelays();
  EXPECT_EQ(NextRead(client.fd), "EOF");
  EXPECT_EQ(NextRead(server.fd), "EOF");
}

// Each direction of a TCP relay names its two peers when it starts and, with
// its byte count, when it ends, so an operator can tell the relays apart.
TEST_F(RelayTest, ACopierNamesItsPeersAtItsStartAndItsEnd) {
  struct Verbose {
    int was = base::Verbosity();
    Verbose() { base::SetVerbosity(4); }
    ~Verbose() { base::SetVerbosity(was); }
  } verbose;
  base::testing::LogCapture log;
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 4), 0);
  Start("tcp", PortOf(endpoint.fd));
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto proxy = Loopback(proxy_port_);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0) << std::strerror(errno);
  pollfd p{endpoint.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for the relay to connect to the endpoint";
  Fd server(::accept4(endpoint.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.fd, 0);
  SendText(client.fd, "hello");
  EXPECT_EQ(NextRead(server.fd), "hello");
  ::shutdown(client.fd, SHUT_WR);
  EXPECT_EQ(NextRead(server.fd), "EOF");
  EXPECT_EQ(NextRead(client.fd), "EOF");

  const std::string c = "127.0.0.1:" + std::to_string(PortOf(client.fd));
  const std::string e = "127.0.0.1:" + std::to_string(PortOf(endpoint.fd));
  for (const std::string& line : {"Copying to backend: " + c + " -> " + e, "Copying from backend: " + e + " -> " + c,
                                  "Copied 5 bytes to backend: " + c + " -> " + e,
                                  "Copied 0 bytes from backend: " + e + " -> " + c}) {
    EXPECT_TRUE(log.WaitFor(line, 10s)) << line;
  }
}

// The process keeps SIGPIPE's default action. A client that stops sending
// while its endpoint still streams ends the relay from the client's side:
// the copier towards the client, holding or still reading the endpoint's
// bytes, then writes to a socket already shut down. That write fails quietly
// and ends its copier; it must not end the process.
TEST_F(RelayTest, AClientThatLeavesWhileItsEndpointStreamsEndsOnlyItsRelay) {
  struct DefaultSigpipe {
    struct sigaction old {};
    DefaultSigpipe() {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, &old);
    }
    ~DefaultSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
  } sigpipe;
  struct Verbose {
    int was = base::Verbosity();
    Verbose() { base::SetVerbosity(4); }
    ~Verbose() { base::SetVerbosity(was); }
  } verbose;
  base::testing::LogCapture log;
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 4), 0);
  Start("tcp", PortOf(endpoint.fd));
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;  // the client reads nothing: the relay soon waits on it
  ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto proxy = Loopback(proxy_port_);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0) << std::strerror(errno);
  pollfd p{endpoint.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for the relay to connect to the endpoint";
  Fd server(::accept4(endpoint.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.fd, 0);
  // The endpoint streams until its connection is gone or the test ends it.
  struct Stream {
    int fd;
    std::thread t{[fd = fd] {
      const std::string chunk(64 * 1024, 'x');
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    }};
    ~Stream() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } stream{server.fd};
  pollfd q{client.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 10000), 1) << "waiting for the stream to reach the client";
  ::shutdown(client.fd, SHUT_WR);

  const std::string c = "127.0.0.1:" + std::to_string(PortOf(client.fd));
  const std::string e = "127.0.0.1:" + std::to_string(PortOf(endpoint.fd));
  EXPECT_TRUE(log.WaitForMatch(
      [&](const std::string& l) { return l.starts_with("Copied ") && l.ends_with(" bytes from backend: " + e + " -> " + c); },
      30s))
      << "waiting for the copier towards the client to end";
  EXPECT_TRUE(log.WaitFor("Copied 0 bytes to backend: " + c + " -> " + e, 10s));
  for (const auto& l : log.Lines()) EXPECT_FALSE(l.starts_with("I/O error")) << l;
}

TEST_F(RelayTest, EndingTheRelaysEndsAUDPFlowBeforeItsIdleTimeOut) {
  Fd endpoint(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  Start("udp", PortOf(endpoint.fd));
  Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto proxy = Loopback(proxy_port_);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
  SendText(client.fd, "hi");
  // The endpoint answers the flow's own socket, to which it connects.
  pollfd p{endpoint.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for the relayed datagram";
  char buf[16];
  sockaddr_in flow{};
  socklen_t len = sizeof flow;
  ASSERT_EQ(::recvfrom(endpoint.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&flow), &len), 2);
  ASSERT_EQ(::connect(endpoint.fd, reinterpret_cast<sockaddr*>(&flow), len), 0);
  SendText(endpoint.fd, "yo");
  EXPECT_EQ(NextRead(client.fd), "yo");

  StopPort();
  EndRelays();
  // The flow's socket is closed: the endpoint's next datagram is refused.
  SendText(endpoint.fd, "late");
  EXPECT_EQ(NextRead(endpoint.fd), std::strerror(ECONNREFUSED));
}

// A socket closed under its loop ends the loop: the UDP loop says it is
// leaving, the TCP loop leaves without a line. The port stays alive here, so
// the loop meets the closed socket whether or not it was blocked reading
// already. An empty datagram before is one like any other, relayed.
TEST(ProxySocketTest, AClosedSocketEndsItsLoopWithALineOnlyForUDP) {
  const std::string line = "ReadFrom failed, exiting ProxyLoop: use of closed network connection";
  for (const char* protocol : {"udp", "tcp"}) {
    SCOPED_TRACE(protocol);
    const bool udp = std::string(protocol) == "udp";
    Fd endpoint(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    auto at = Loopback(0);
    ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (!udp) {
      ASSERT_EQ(::listen(endpoint.fd, 4), 0);
    }
    LoadBalancerRR lb;
    const ServicePortName svc{"ns", "stop", ""};
    lb.OnEndpointsAdd(MakeEndpoints("ns", "stop", "", PortOf(endpoint.fd), {"127.0.0.1"}));
    auto info = std::make_shared<ServiceInfo>();
    auto s = NewProxySocket(protocol, "127.0.0.1", 0);
    ASSERT_TRUE(s.ok()) << s.status().message();
    info->socket = *s;
    const std::string addr = info->socket->Addr();
    const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    base::testing::LogCapture log;
    std::thread loop([&] { info->socket->ProxyLoop(svc, info, &lb); });
    if (udp) {
      Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto proxy = Loopback(port);
      ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
      for (const std::string text : {"", "hi"}) {
        SendText(client.fd, text);
        pollfd p{endpoint.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for the relayed datagram \"" << text << "\"";
        char buf[16];
        EXPECT_EQ(::recv(endpoint.fd, buf, sizeof buf, 0), static_cast<ssize_t>(text.size()));
      }
    }
    ASSERT_TRUE(info->socket->Close().ok());
    loop.join();
    auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), udp ? 1 : 0) << ::testing::PrintToString(lines);
    info->relays->End();
  }
}

TEST_F(RelayTest, AClientThatKeepsSendingKeepsItsUDPFlowWithoutReplies) {
  Fd endpoint(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  Start("udp", PortOf(endpoint.fd), 1s);
  Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto proxy = Loopback(proxy_port_);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
  // A datagram every 100 ms for 2 s, the endpoint never answering: all of
  // them arrive through one flow, from one source port.
  std::set<int> flows;
  for (int i = 0; i < 20; ++i) {
    SendText(client.fd, "x");
    pollfd p{endpoint.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for datagram " << i;
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::recvfrom(endpoint.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    flows.insert(ntohs(from.sin_port));
    ::poll(nullptr, 0, 100);  // the client's pace
  }
  EXPECT_EQ(flows.size(), 1u);
}

// A datagram longer than the relay's buffer reaches the endpoint cut to its
// first 4096 bytes. A flow that stays silent past its idle time-out ends;
// the client's next datagram opens a new one, with a new endpoint choice.
TEST_F(RelayTest, AnIdleUDPFlowEndsAndTheNextDatagramOpensANewOne) {
  Fd endpoint(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  Start("udp", PortOf(endpoint.fd), 200ms);
  Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto proxy = Loopback(proxy_port_);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
  auto relayed = [&] {
    pollfd p{endpoint.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return ssize_t{-1};
    std::string buf(8192, '\0');
    return ::recv(endpoint.fd, buf.data(), buf.size(), 0);
  };
  SendText(client.fd, std::string(5000, 'x'));
  EXPECT_EQ(relayed(), 4096);
  ASSERT_TRUE(asks_.AtLeast(1));
  // Silent both ways: the flow goes once its time-out has passed.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (info_->relays->Running() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the idle flow never ended";
    ::poll(nullptr, 0, 10);
  }
  SendText(client.fd, "again");
  EXPECT_EQ(relayed(), 5);
  EXPECT_TRUE(asks_.AtLeast(2)) << "the next datagram did not open a new flow";
}

// The threads of the process now.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Starts every event loop and the timers' thread, which start on first
// use, so that what a test counts afterwards is the relays' alone.
void StartTheLoopsAndTimers() {
  for (unsigned i = 0; i < base::UsableCores(); ++i) {
    std::promise<void> ran;
    base::http::PostOnLoop([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  std::promise<void> fired;
  auto t = base::clock::RealClock::Get().AfterFunc(std::chrono::milliseconds(1), [&fired] { fired.set_value(); });
  fired.get_future().wait();
}

// A blocking connect to the loopback proxy port, from `from` when given.
int ConnectFrom(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return -1;
  }
  auto to = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next connection on a listening endpoint within 10 s; -1 when none.
int AcceptWithin10s(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Sends `out[i]` on `fds[i].first` and reads as much on `fds[i].second`,
// every stream at once from this thread; what each reader got.
std::vector<std::string> Exchange(const std::vector<std::pair<int, int>>& fds, const std::vector<std::string>& out) {
  std::vector<std::string> got(fds.size());
  std::vector<size_t> sent(fds.size(), 0);
  for (const auto& [w, r] : fds) {
    ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) | O_NONBLOCK);
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
  }
  for (;;) {
    std::vector<pollfd> ps;
    std::vector<std::pair<size_t, bool>> whose;  // stream, writer
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < out[i].size()) {
        ps.push_back({fds[i].first, POLLOUT, 0});
        whose.emplace_back(i, true);
      }
      if (got[i].size() < out[i].size()) {
        ps.push_back({fds[i].second, POLLIN, 0});
        whose.emplace_back(i, false);
      }
    }
    if (ps.empty()) return got;
    if (::poll(ps.data(), ps.size(), 30000) <= 0) return got;  // stuck: the caller sees what is short
    for (size_t k = 0; k < ps.size(); ++k) {
      if (!ps[k].revents) continue;
      auto [i, writer] = whose[k];
      if (writer) {
        ssize_t n = ::send(fds[i].first, out[i].data() + sent[i], out[i].size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<size_t>(n);
      } else {
        char buf[32 << 10];
        ssize_t n = ::recv(fds[i].second, buf, sizeof buf, 0);
        if (n > 0) got[i].append(buf, static_cast<size_t>(n));
        if (n == 0) return got;
      }
    }
  }
}

// Many connections at once hold no thread each: each one's copying waits on
// the event loops. Every byte arrives each way, in order, past the relay's
// buffer of each direction.
TEST_F(RelayTest, ManyConnectionsHoldNoThreadEachAndKeepEveryByteEachWay) {
  StartTheLoopsAndTimers();
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 128), 0);
  Start("tcp", PortOf(endpoint.fd));
  const size_t before = Threads();

  constexpr size_t kConns = 48;
  std::vector<std::unique_ptr<Fd>> clients, servers;
  for (size_t i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<Fd>(ConnectFrom(proxy_port_)));
    ASSERT_GE(clients.back()->fd, 0) << std::strerror(errno);
    // One at a time: the endpoint's next connection is this client's.
    servers.push_back(std::make_unique<Fd>(AcceptWithin10s(endpoint.fd)));
    ASSERT_GE(servers.back()->fd, 0) << "waiting for relay " << i << " to reach the endpoint";
  }
  EXPECT_EQ(info_->relays->Running(), kConns);
  const size_t during = Threads();
  EXPECT_LE(during, before + 1) << "threads grew from " << before << " to " << during << " for " << kConns
                                << " connections";

  // Each way a different text per connection, four times a direction's buffer.
  std::vector<std::pair<int, int>> ways;
  std::vector<std::string> out;
  for (size_t i = 0; i < kConns; ++i) {
    for (bool up : {true, false}) {
      ways.emplace_back(up ? clients[i]->fd : servers[i]->fd, up ? servers[i]->fd : clients[i]->fd);
      std::string text;
      text.reserve(4 * kTcpRelayBuffer);
      for (uint32_t k = 0; text.size() < 4 * kTcpRelayBuffer; ++k) text += fmt::format("{}:{}:{};", i, up, k);
      out.push_back(std::move(text));
    }
  }
  auto got = Exchange(ways, out);
  for (size_t i = 0; i < ways.size(); ++i) {
    ASSERT_EQ(got[i].size(), out[i].size()) << "stream " << i;
    EXPECT_TRUE(got[i] == out[i]) << "stream " << i << " differs";
  }
  clients.clear();
  for (auto& s : servers) EXPECT_EQ(NextRead(s->fd), "EOF");
}

// Many UDP flows at once hold no thread each: each waits for its replies on
// the event loops, and every reply reaches its own client.
TEST_F(RelayTest, ManyUDPFlowsHoldNoThreadEach) {
  StartTheLoopsAndTimers();
  Fd endpoint(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  Start("udp", PortOf(endpoint.fd));
  const size_t before = Threads();
  constexpr size_t kFlows = 32;
  std::vector<std::unique_ptr<Fd>> clients;
  auto proxy = Loopback(proxy_port_);
  for (size_t i = 0; i < kFlows; ++i) {
    clients.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    ASSERT_EQ(::connect(clients.back()->fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
    SendText(clients.back()->fd, "ping " + std::to_string(i));
    // The endpoint answers each flow's socket with what it got.
    pollfd p{endpoint.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "waiting for flow " << i;
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(endpoint.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    const std::string reply = "pong " + std::string(buf, static_cast<size_t>(n)).substr(5);
    ASSERT_EQ(::sendto(endpoint.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len),
              static_cast<ssize_t>(reply.size()));
  }
  EXPECT_EQ(info_->relays->Running(), kFlows);
  const size_t during = Threads();
  EXPECT_LE(during, before + 1) << "threads grew from " << before << " to " << during << " for " << kFlows << " flows";
  for (size_t i = 0; i < kFlows; ++i) EXPECT_EQ(NextRead(clients[i]->fd), "pong " + std::to_string(i));
}

// An address past its share of relayed connections is refused; another
// address holding little is served meanwhile, and a place given back is
// the first address's again.
TEST_F(RelayTest, AnAddressPastItsShareIsRefusedWhileAnotherIsServed) {
  base::testing::LogCapture log;
  info_->relays = std::make_shared<Relays>(16);  // a quarter, 4, an address
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 16), 0);
  Start("tcp", PortOf(endpoint.fd));
  auto served = [&](const char* from) -> std::pair<std::unique_ptr<Fd>, std::unique_ptr<Fd>> {
    auto c = std::make_unique<Fd>(ConnectFrom(proxy_port_, from));
    auto s = std::make_unique<Fd>(c->fd < 0 ? -1 : AcceptWithin10s(endpoint.fd));
    if (s->fd >= 0) {
      SendText(c->fd, "hi");
      if (NextRead(s->fd) != "hi") s = std::make_unique<Fd>(-1);
    }
    return {std::move(c), std::move(s)};
  };
  std::vector<std::pair<std::unique_ptr<Fd>, std::unique_ptr<Fd>>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(served("127.0.0.1"));
    ASSERT_GE(held.back().second->fd, 0) << "connection " << i << " within the share";
  }
  EXPECT_EQ(info_->relays->HeldBy("127.0.0.1"), 4u);

  Fd refused(ConnectFrom(proxy_port_, "127.0.0.1"));
  ASSERT_GE(refused.fd, 0);
  EXPECT_EQ(NextRead(refused.fd), "EOF");
  pollfd p{endpoint.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the refused connection reached the endpoint";
  const std::string line = "Refusing TCP connection from 127.0.0.1:" + std::to_string(PortOf(refused.fd)) +
                           ": its address holds its share of relayed connections";
  EXPECT_TRUE(log.Has(line)) << ::testing::PrintToString(log.Lines());

  auto other = served("127.0.0.2");
  EXPECT_GE(other.second->fd, 0) << "another address was refused";

  // One of the first address's relays ends; its place is given back first.
  held.front().first.reset();
  EXPECT_EQ(NextRead(held.front().second->fd), "EOF");
  auto again = served("127.0.0.1");
  EXPECT_GE(again.second->fd, 0) << "the place given back was not the address's again";
}

// Peers that send and never read keep their relays' buffers full. What
// those hold stays within each address's share and within the part of the
// pool that addresses holding a lot may fill: another address's small
// exchange and the node's own go through meanwhile. Once every byte is
// taken the relays wait to read, and hold no buffer.
TEST_F(RelayTest, PeersThatStopReadingHoldTheirShareOfBuffersAndLeaveRoom) {
  constexpr size_t kBytes = 4 << 20;
  info_->relays = std::make_shared<Relays>(256, [](std::string_view ip) { return ip == "127.0.0.9"; }, kBytes);
  const auto bounds = base::ShareBounds::Fair(kBytes, kBytes / 4, kBytes / 8);
  const size_t filled = bounds.WholeFor(false, bounds.small_holding + 1);
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 128), 0);
  Start("tcp", PortOf(endpoint.fd));
  struct Peers {
    std::unique_ptr<Fd> client, server;
  };
  auto open = [&](const std::string& from) {
    Peers p{std::make_unique<Fd>(ConnectFrom(proxy_port_, from.c_str())), nullptr};
    p.server = std::make_unique<Fd>(p.client->fd < 0 ? -1 : AcceptWithin10s(endpoint.fd));
    return p;
  };
  auto exchanged = [&](const std::string& from) {
    Peers p = open(from);
    if (p.server->fd < 0) return "not relayed: " + from;
    SendText(p.client->fd, "ping");
    SendText(p.server->fd, "pong");
    return NextRead(p.server->fd) + " " + NextRead(p.client->fd);
  };

  // Five addresses of twelve relays each; each relay's two directions
  // would hold 128 KiB, 7.5 MiB in all.
  std::vector<Peers> stalled;
  std::vector<std::string> addresses;
  for (int a = 1; a <= 5; ++a) {
    addresses.push_back(fmt::format("127.0.0.{}", a));
    for (int k = 0; k < 12; ++k) {
      stalled.push_back(open(addresses.back()));
      ASSERT_GE(stalled.back().server->fd, 0) << "relay " << k << " of " << addresses.back();
    }
  }
  std::vector<int> fds;
  for (const Peers& p : stalled) {
    for (int fd : {p.client->fd, p.server->fd}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds.push_back(fd);
    }
  }
  std::map<int, size_t> sent;  // by the sending descriptor
  const std::string chunk(64 << 10, 'x');
  const auto guard = std::chrono::steady_clock::now() + 30s;
  // Full: no more of the least buffer fits for those holding a lot.
  while (info_->relays->Buffered() + kTcpRelayMinBuffer <= filled) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the buffers held " << info_->relays->Buffered();
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLOUT, 0});
    ::poll(ps.data(), ps.size(), 100);
    for (const pollfd& p : ps) {
      if (!(p.revents & POLLOUT)) continue;
      ssize_t n = ::send(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[p.fd] += static_cast<size_t>(n);
    }
  }
  EXPECT_LE(info_->relays->Buffered(), filled);
  for (const std::string& a : addresses) EXPECT_LE(info_->relays->BufferedBy(a), kBytes / 4) << a;

  EXPECT_EQ(exchanged("127.0.0.6"), "ping pong") << "another address";
  EXPECT_EQ(exchanged("127.0.0.9"), "ping pong") << "the node's own";

  // Every byte read on the other side: the relays, idle, hold nothing.
  std::map<int, size_t> got;
  std::map<int, int> other;
  for (const Peers& p : stalled) {
    other[p.client->fd] = p.server->fd;
    other[p.server->fd] = p.client->fd;
  }
  auto short_of = [&] {
    for (int fd : fds) {
      if (got[fd] < sent[other[fd]]) return true;
    }
    return false;
  };
  std::vector<char> buf(256 << 10);
  while (short_of() || info_->relays->Buffered() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard + 30s) << "the buffers held " << info_->relays->Buffered();
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLIN, 0});
    ::poll(ps.data(), ps.size(), 100);
    for (const pollfd& p : ps) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      ASSERT_GT(n, 0) << "a relay ended";
      got[p.fd] += static_cast<size_t>(n);
    }
  }
  for (int fd : fds) EXPECT_EQ(got[fd], sent[other[fd]]);
}

// An endpoint that never takes the connection (its backlog full) holds no
// thread while the relays dial it: each dial waits on the loops, the next
// endpoint is asked for after each dial's time, and once the schedule is
// spent the client is closed.
TEST_F(RelayTest, AnEndpointThatNeverAcceptsHoldsNoThreadAndEndsAfterTheSchedule) {
  StartTheLoopsAndTimers();
  base::testing::LogCapture log;
  Fd endpoint(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(0);
  ASSERT_EQ(::bind(endpoint.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(endpoint.fd, 0), 0);
  // A connection the endpoint never accepts fills its queue (a backlog of
  // none holds one), once the endpoint shows it: the kernel then drops
  // every later connection request.
  Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto to = Loopback(PortOf(endpoint.fd));
  ASSERT_EQ(::connect(filler.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  pollfd queued{endpoint.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 10000), 1) << "waiting for the filler to be queued";
  Start("tcp", PortOf(endpoint.fd));
  const std::string ep = "127.0.0.1:" + std::to_string(PortOf(endpoint.fd));
  const size_t before = Threads();

  constexpr size_t kClients = 16;
  std::vector<std::unique_ptr<Fd>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Fd>(ConnectFrom(proxy_port_)));
    ASSERT_GE(clients.back()->fd, 0);
  }
  // Every client's first dial is under way: each relay asks for its
  // endpoint once registered, then dials it.
  ASSERT_TRUE(asks_.AtLeast(kClients)) << "waiting for every relay's first dial";
  EXPECT_EQ(info_->relays->Running(), kClients);
  const size_t during = Threads();
  EXPECT_LE(during, before + 1) << "threads grew from " << before << " to " << during << " for " << kClients
                                << " dials";

  for (auto& c : clients) {
    pollfd p{c->fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "waiting for the relay to give up";
    char b;
    EXPECT_EQ(::recv(c->fd, &b, 1, 0), 0);
  }
  auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dial failed: dial tcp " + ep + ": i/o timeout"),
            static_cast<long>(4 * kClients));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to connect to balancer: failed to connect to an endpoint."),
            static_cast<long>(kClients));
  EXPECT_EQ(info_->relays->Running(), 0u);
}

// Holds no port; its loop ends at once. Counts its closes by port in
// `*closed`, when given; reports `addr` as its address, when given.
class FakeProxySocket final : public ProxySocket {
 public:
  explicit FakeProxySocket(int port, std::map<int, int>* closed = nullptr, std::string addr = "")
      : port_(port), closed_(closed), addr_(std::move(addr)) {}
  std::string Addr() const override { return addr_.empty() ? "0.0.0.0:" + std::to_string(port_) : addr_; }
  base::Status Close() override {
    if (closed_) ++(*closed_)[port_];
    return base::OkStatus();
  }
  int ListenPort() const override { return port_; }
  void ProxyLoop(const ServicePortName&, std::shared_ptr<ServiceInfo>, LoadBalancer*) override {}

 private:
  int port_;
  std::map<int, int>* closed_;
  std::string addr_;
};

// A proxy loop that throws is reported to the panic handlers, as every
// long-running loop's crash is, before it goes on (here, with crashing off,
// it is swallowed and the other ports keep their loops).
TEST(UserspaceProxierTest, AThrowingProxyLoopIsReportedAsACrash) {
  class ThrowingSocket final : public ProxySocket {
   public:
    explicit ThrowingSocket(int port) : port_(port) {}
    std::string Addr() const override { return "0.0.0.0:" + std::to_string(port_); }
    base::Status Close() override { return base::OkStatus(); }
    int ListenPort() const override { return port_; }
    void ProxyLoop(const ServicePortName& svc, std::shared_ptr<ServiceInfo>, LoadBalancer*) override {
      throw std::runtime_error("loop of " + svc.String() + " broke");
    }

   private:
    int port_;
  };
  ::unicorv::machinery::util::runtime::testing::PanicRecorder panics;
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  ProxierConfig c;
  c.load_balancer = &lb;
  c.host_ip = "192.0.2.1";
  c.iptables = &ipt;
  c.port_range = {45300, 2};
  c.make_socket = [&](const std::string&, const std::string&, int port) -> base::Result<std::shared_ptr<ProxySocket>> {
    return std::shared_ptr<ProxySocket>(std::make_shared<ThrowingSocket>(port));
  };
  auto p = Proxier::New(std::move(c));
  ASSERT_TRUE(p.ok()) << p.status().message();
  (*p)->OnServiceAdd(proxy::testing::MakeService("ns", "a", "192.0.2.10", {{"", "TCP", 80, 0}}));
  p->reset();  // joins the loops
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"loop of ns/a: broke"});
}

// A node port is held by one socket of the first service port that asks
// for it: asking again changes nothing, another service port is refused and
// gets no rules for it, and only the owner's release closes the socket.
TEST(UserspaceProxierTest, APortClaimBelongsToOneServicePortUntilItsOwnerReleasesIt) {
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  ProxierConfig c;
  c.load_balancer = &lb;
  c.host_ip = "192.0.2.1";
  c.iptables = &ipt;
  c.port_range = {45200, 2};
  std::map<int, int> opened, closed;
  c.make_socket = [&](const std::string&, const std::string&, int port) -> base::Result<std::shared_ptr<ProxySocket>> {
    ++opened[port];
    return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port, &closed));
  };
  auto p = Proxier::New(std::move(c));
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto a = proxy::testing::MakeService("ns", "a", "192.0.2.10", {{"", "TCP", 80, 30080}});
  auto b = proxy::testing::MakeService("ns", "b", "192.0.2.11", {{"", "TCP", 80, 30080}});
  auto node_port_rules_of = [&](const std::string& owner) {
    int n = 0;
    for (const auto& r : ipt.rules) {
      if (r.find("CORV-NODEPORT-") != std::string::npos && r.find("--comment " + owner + " ") != std::string::npos) ++n;
    }
    return n;
  };
  (*p)->OnServiceAdd(a);
  EXPECT_EQ(opened[30080], 1);
  EXPECT_EQ(node_port_rules_of("ns/a:"), 3);

  base::testing::LogCapture log;
  (*p)->OnServiceAdd(b);
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                               "Failed to open portal for \"ns/b:\": Port conflict detected on port "
                               "<nil>:30080/TCP.  ns/b: vs ns/a:")));
  EXPECT_EQ(opened[30080], 1);
  EXPECT_EQ(node_port_rules_of("ns/b:"), 0);

  (*p)->Sync();  // a's claim asked for again by its owner
  EXPECT_EQ(opened[30080], 1);
  EXPECT_EQ(node_port_rules_of("ns/a:"), 3);

  (*p)->OnServiceDelete(b);
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                               "Port conflict detected on port {<nil> 30080 TCP} (unowned unlock).  ns/b: vs ns/a:")));
  EXPECT_EQ(closed[30080], 0);
  EXPECT_EQ(node_port_rules_of("ns/a:"), 3);

  (*p)->OnServiceDelete(a);
  EXPECT_EQ(closed[30080], 1);
  EXPECT_EQ(node_port_rules_of("ns/a:"), 0);
}

// A start that fails, at the bind or at reading the port the socket got,
// records nothing, closes what it opened and gives its proxy port back.
TEST(UserspaceProxierTest, AFailedStartGivesItsProxyPortBack) {
  struct Case {
    const char* name;
    const char* addr;  // null: the bind fails
    const char* error;
  };
  for (const Case& tc : {Case{"bind", nullptr, "bind: address already in use"},
                         Case{"port text", "0.0.0.0:http", "parsing \"http\": invalid syntax"},
                         Case{"no port", "0.0.0.0:", "parsing \"\": invalid syntax"}}) {
    SCOPED_TRACE(tc.name);
    proxy::testing::FakeIPTables ipt;
    LoadBalancerRR lb;
    bool fail = true;
    std::map<int, int> closed;
    ProxierConfig c;
    c.load_balancer = &lb;
    c.host_ip = "10.9.0.1";
    c.iptables = &ipt;
    c.port_range = {45000, 1};  // one port: a leak would leave none
    c.make_socket = [&](const std::string&, const std::string&,
                        int port) -> base::Result<std::shared_ptr<ProxySocket>> {
      if (fail && !tc.addr) return base::Unavailable("bind: address already in use");
      return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port, &closed, fail ? tc.addr : ""));
    };
    auto p = Proxier::New(std::move(c));
    ASSERT_TRUE(p.ok()) << p.status().message();
    auto svc = proxy::testing::MakeService("ns", "a", "10.0.0.1", {{"", "TCP", 80, 0}});
    ServicePortName key{"ns", "a", ""};
    {
      base::testing::LogCapture log;
      (*p)->OnServiceAdd(svc);
      EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                                   std::string("Failed to start proxy for \"ns/a:\": ") + tc.error)));
    }
    EXPECT_FALSE((*p)->ProxyPort(key));
    EXPECT_EQ(closed[45000], tc.addr ? 1 : 0);
    EXPECT_THAT(ipt.rules, ::testing::Not(::testing::Contains(::testing::HasSubstr("CORV-PORTALS-CONTAINER -m comment"))));
    fail = false;
    (*p)->OnServiceAdd(svc);
    EXPECT_EQ((*p)->ProxyPort(key), 45000);
    EXPECT_THAT(ipt.rules, ::testing::Contains(::testing::HasSubstr("nat CORV-PORTALS-CONTAINER -m comment --comment ns/a: -p tcp -m tcp --dport 80 -d 10.0.0.1/32 -j REDIRECT --to-ports 45000")));
    (*p)->OnServiceDelete(svc);
    EXPECT_FALSE((*p)->ProxyPort(key));
    EXPECT_THAT(ipt.rules, ::testing::Not(::testing::Contains(::testing::HasSubstr("CORV-PORTALS-CONTAINER -m comment"))));
  }
}

// What each opened rule is logged as: who it opens the service port for.
TEST(UserspaceProxierTest, OpenedRulesAreLoggedByWhoTheyOpenFor) {
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  ProxierConfig c;
  c.load_balancer = &lb;
  c.host_ip = "192.0.2.1";
  c.iptables = &ipt;
  c.port_range = {45100, 1};
  c.make_socket = [&](const std::string&, const std::string&, int port) -> base::Result<std::shared_ptr<ProxySocket>> {
    return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port));
  };
  auto p = Proxier::New(std::move(c));
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto svc = proxy::testing::MakeService("ns", "a", "192.0.2.10", {{"", "TCP", 80, 30080}});
  svc.Spec.ExternalIPs = {"192.0.2.20"};
  const int verbosity = base::Verbosity();
  base::SetVerbosity(3);
  base::testing::LogCapture log;
  (*p)->OnServiceAdd(svc);
  base::SetVerbosity(verbosity);
  const auto lines = log.Lines();
  for (const std::string want : {
           "Opened iptables from-containers portal for service \"ns/a:\" on TCP 192.0.2.10:80",
           "Opened iptables from-host portal for service \"ns/a:\" on TCP 192.0.2.10:80",
           "Opened iptables from-containers portal for service \"ns/a:\" on TCP 192.0.2.20:80",
           "Opened iptables from-containers portal for service \"ns/a:\" on TCP 192.0.2.20:80 for local traffic",
           "Opened iptables from-host portal for service \"ns/a:\" on TCP 192.0.2.20:80 for dst-local traffic",
           "Opened iptables from-containers public port for service \"ns/a:\" on TCP port 30080",
           "Opened iptables from-host public port for service \"ns/a:\" on TCP port 30080",
           "Opened iptables from-non-local public port for service \"ns/a:\" on TCP port 30080",
       }) {
    EXPECT_THAT(lines, ::testing::Contains(want));
  }
  (*p)->OnServiceDelete(svc);
}

// A new service port's record is traced whole, once it is filled.
TEST(UserspaceProxierTest, ANewServicePortsRecordIsTracedByField) {
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  ProxierConfig c;
  c.load_balancer = &lb;
  c.host_ip = "192.0.2.1";
  c.iptables = &ipt;
  c.port_range = {45300, 1};
  c.udp_idle_timeout = std::chrono::milliseconds(250);
  c.make_socket = [&](const std::string&, const std::string&, int port) -> base::Result<std::shared_ptr<ProxySocket>> {
    return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port));
  };
  auto p = Proxier::New(std::move(c));
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto svc = proxy::testing::MakeService("ns", "a", "192.0.2.10", {{"web", "UDP", 53, 30053}});
  svc.Spec.ExternalIPs = {"192.0.2.20", "192.0.2.21"};
  svc.Status.LoadBalancer.Ingress = {{.IP = "198.51.100.7", .Hostname = "lb.example"}};
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  (*p)->OnServiceAdd(svc);
  base::SetVerbosity(verbosity);
  EXPECT_THAT(log.Lines(),
              ::testing::Contains(
                  "info: {Timeout:250ms isAliveAtomic:1 portal:{ip:192.0.2.10 port:53 isExternal:false} protocol:UDP "
                  "proxyPort:45300 socket:0.0.0.0:45300 nodePort:30053 loadBalancerStatus:{Ingress:[{IP:198.51.100.7 "
                  "Hostname:lb.example}]} sessionAffinityType:None stickyMaxAgeMinutes:180 "
                  "externalIPs:[192.0.2.20 192.0.2.21]}"))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*p)->OnServiceDelete(svc);
}

// What a service change does to its running ports: a change the portals do
// not match on keeps the socket; any change of what they match on stops the
// port and starts it again on a fresh socket.
TEST(UserspaceProxierTest, AChangeThePortalsMatchOnReplacesThePort) {
  struct Case {
    const char* what;
    std::function<void(api::Service&)> change;
    bool replaced;
  };
  const std::vector<Case> cases{
      {"target port", [](api::Service& s) { s.Spec.Ports[0].TargetPort.intVal = 8080; }, false},
      {"selector", [](api::Service& s) { s.Spec.Selector = std::map<std::string, std::string>{{"app", "web"}}; },
       false},
      {"nothing", [](api::Service&) {}, false},
      {"port number", [](api::Service& s) { s.Spec.Ports[0].Port = 81; }, true},
      {"node port", [](api::Service& s) { s.Spec.Ports[0].NodePort = 30081; }, true},
      {"protocol", [](api::Service& s) { s.Spec.Ports[0].Protocol = "UDP"; }, true},
      {"cluster address", [](api::Service& s) { s.Spec.ClusterIP = "192.0.2.11"; }, true},
      {"external addresses", [](api::Service& s) { s.Spec.ExternalIPs = {"192.0.2.21", "192.0.2.20"}; }, true},
      {"ingress order",
       [](api::Service& s) { std::swap(s.Status.LoadBalancer.Ingress[0], s.Status.LoadBalancer.Ingress[1]); }, true},
      {"session affinity", [](api::Service& s) { s.Spec.SessionAffinity = "ClientIP"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy::testing::FakeIPTables ipt;
    LoadBalancerRR lb;
    ProxierConfig cfg;
    cfg.load_balancer = &lb;
    cfg.host_ip = "192.0.2.1";
    cfg.iptables = &ipt;
    cfg.port_range = {45400, 4};
    std::map<int, int> opened, closed;
    cfg.make_socket = [&](const std::string&, const std::string&,
                          int port) -> base::Result<std::shared_ptr<ProxySocket>> {
      ++opened[port];
      return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port, &closed));
    };
    auto p = Proxier::New(std::move(cfg));
    ASSERT_TRUE(p.ok()) << p.status().message();
    auto old_svc = proxy::testing::MakeService("ns", "a", "192.0.2.10", {{"", "TCP", 80, 30080}});
    old_svc.Spec.ExternalIPs = {"192.0.2.20", "192.0.2.21"};
    old_svc.Status.LoadBalancer.Ingress = {{.IP = "198.51.100.7"}, {.IP = "198.51.100.8"}};
    (*p)->OnServiceAdd(old_svc);
    const ServicePortName key{"ns", "a", ""};
    const std::optional<int> before = (*p)->ProxyPort(key);
    ASSERT_TRUE(before);
    auto new_svc = old_svc;
    c.change(new_svc);
    (*p)->OnServiceUpdate(old_svc, new_svc);
    ASSERT_TRUE((*p)->ProxyPort(key)) << "the port runs after the update";
    int proxy_sockets = 0;
    for (const auto& [port, n] : opened) proxy_sockets += port >= 45400 && port < 45404 ? n : 0;
    EXPECT_EQ(proxy_sockets, c.replaced ? 2 : 1);
    EXPECT_EQ(closed[*before], c.replaced ? 1 : 0);
    (*p)->OnServiceDelete(new_svc);
    EXPECT_FALSE((*p)->ProxyPort(key));
  }
}

// Every replaced or stopped port's loop thread is joined once it has ended,
// not kept until the proxier goes: a long-lived proxier under churn holds
// only the threads of loops still running.
TEST(UserspaceProxierTest, TheThreadsOfEndedLoopsAreJoined) {
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  ProxierConfig cfg;
  cfg.load_balancer = &lb;
  cfg.host_ip = "192.0.2.1";
  cfg.iptables = &ipt;
  cfg.make_socket = [](const std::string&, const std::string&, int port) -> base::Result<std::shared_ptr<ProxySocket>> {
    // Its loop returns at once, as a stopped port's does.
    return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port));
  };
  auto p = Proxier::New(std::move(cfg));
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto svc = proxy::testing::MakeService("ns", "a", "192.0.2.10", {{"", "TCP", 80, 0}});
  (*p)->OnServiceAdd(svc);
  for (int i = 0; i < 40; ++i) {
    auto next = svc;
    next.Spec.Ports[0].Port = 80 + (i + 1) % 2;
    (*p)->OnServiceUpdate(svc, next);
    svc = next;
  }
  (*p)->OnServiceDelete(svc);
  // Each start joins what has ended by then: once the 41 loops above have
  // all returned, a start leaves its own thread alone held.
  const auto other = proxy::testing::MakeService("ns", "b", "192.0.2.11", {{"", "TCP", 80, 0}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t held = 0;
  do {
    (*p)->OnServiceAdd(other);
    held = (*p)->LoopThreadsHeld();
    (*p)->OnServiceDelete(other);
  } while (held != 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(held, 1u);
}

// A renamed port starts under its new name before the old name stops; an
// update to a headless service stops every port; a UDP port's going clears
// the tracked flows of its cluster address, a TCP port's clears none; a port
// that never ran is only reported.
TEST(UserspaceProxierTest, RenamesHeadlessUpdatesAndDeletions) {
  proxy::testing::FakeIPTables ipt;
  LoadBalancerRR lb;
  util::exec::FakeExec exec(std::vector<util::exec::FakeExec::Script>(10, util::exec::FakeOutput("")));
  ProxierConfig cfg;
  cfg.load_balancer = &lb;
  cfg.host_ip = "192.0.2.1";
  cfg.iptables = &ipt;
  cfg.exec = &exec;
  cfg.port_range = {45500, 4};
  cfg.make_socket = [&](const std::string&, const std::string&,
                        int port) -> base::Result<std::shared_ptr<ProxySocket>> {
    return std::shared_ptr<ProxySocket>(std::make_shared<FakeProxySocket>(port));
  };
  auto p = Proxier::New(std::move(cfg));
  ASSERT_TRUE(p.ok()) << p.status().message();

  auto web = proxy::testing::MakeService("ns", "web", "192.0.2.10", {{"", "TCP", 80, 0}});
  auto renamed = proxy::testing::MakeService("ns", "web", "192.0.2.10", {{"http", "TCP", 80, 0}});
  (*p)->OnServiceAdd(web);
  {
    const int verbosity = base::Verbosity();
    base::SetVerbosity(1);
    base::testing::LogCapture log;
    (*p)->OnServiceUpdate(web, renamed);
    base::SetVerbosity(verbosity);
    const auto lines = log.Lines();
    auto added = std::find(lines.begin(), lines.end(), "Adding new service \"ns/web:http\" at 192.0.2.10:80/TCP");
    auto stopped = std::find(lines.begin(), lines.end(), "Stopping service \"ns/web:\"");
    ASSERT_NE(added, lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_NE(stopped, lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_LT(added, stopped);
  }
  EXPECT_TRUE((*p)->ProxyPort({"ns", "web", "http"}));
  EXPECT_FALSE((*p)->ProxyPort({"ns", "web", ""}));

  auto headless = renamed;
  headless.Spec.ClusterIP = "None";
  (*p)->OnServiceUpdate(renamed, headless);
  EXPECT_FALSE((*p)->ProxyPort({"ns", "web", "http"}));
  EXPECT_TRUE(exec.calls().empty()) << "a TCP port tracks no flows";

  auto dns = proxy::testing::MakeService("ns", "dns", "192.0.2.53", {{"", "UDP", 53, 0}, {"tcp", "TCP", 53, 0}});
  (*p)->OnServiceAdd(dns);
  ASSERT_TRUE((*p)->ProxyPort({"ns", "dns", ""}));
  (*p)->OnServiceDelete(dns);
  EXPECT_FALSE((*p)->ProxyPort({"ns", "dns", ""}));
  ASSERT_EQ(exec.calls().size(), 1u);
  EXPECT_EQ(exec.calls()[0].args, (std::vector<std::string>{"-D", "--orig-dst", "192.0.2.53", "-p", "udp"}));

  base::testing::LogCapture log;
  (*p)->OnServiceDelete(proxy::testing::MakeService("ns", "never", "192.0.2.99", {{"", "UDP", 53, 0}}));
  EXPECT_TRUE(log.Has("Service \"ns/never:\" is being removed but doesn't exist"))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(exec.calls().size(), 1u) << "nothing ran for a port that never ran";
}

}  // namespace
}  // namespace unicorv::pkg::proxy::userspace
