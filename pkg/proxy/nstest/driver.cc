/*
 * Runs one proxier, in iptables or userspace mode, as a line-driven process: commands on standard
 * input become service and endpoints notifications, and answers go to standard output. The proxier
 * is built first and its sync loop runs on a second thread, while the calling thread reads
 * commands and hands fake API objects to the handlers. The two threads share the proxier and the
 * mutex-guarded list of recorded warnings. An initial "ok" line reports that construction
 * succeeded. On quit or end of input the loop is stopped and joined before anything it uses is
 * destroyed.
 */
#include "pkg/proxy/nstest/driver.h"

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "pkg/proxy/iptables/proxier.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/proxy/userspace/proxier.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/iptables/iptables.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::pkg::proxy::nstest {
namespace {

namespace ipt = ::unicorv::pkg::util::iptables;

}  // namespace

// Returns 2 when arguments are missing, 1 when the proxier cannot be built, and 0 after quit or
// end of input.
int DriverMain(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: driver iptables|userspace MIN-SYNC-MS\n";
    return 2;
  }
  // The test binary's main passes argv + 2, so index 0 is already the mode and not a program name.
  const std::string mode = argv[0];
  const auto min_sync = std::chrono::milliseconds(std::stoi(argv[1]));
  // The proxier configs below take raw pointers to these three. They are declared before the
  // proxiers and so are destroyed after them.
  auto ex = util::exec::New();
  auto runner = ipt::New(*ex, ipt::Protocol::kIPv4);
  auto sys = util::sysctl::New("/proc/sys");

  // Warnings about objects, as the event recorder would get them.
  base::Mutex events_mu;
  // The recorder lambdas capture this list and its mutex by reference, so both must be declared
  // ahead of the proxier that holds the lambdas.
  std::vector<std::string> events;
  std::unique_ptr<iptables::Proxier> ipt_proxier;
  // The userspace proxier keeps a pointer to the balancer. This order of declaration destroys the
  // proxier first.
  std::unique_ptr<userspace::LoadBalancerRR> balancer;
  std::unique_ptr<userspace::Proxier> us_proxier;
  // Non-owning views that let the command loop ignore the mode. In iptables mode all three are the
  // same object; in userspace mode endpoints go to the balancer and the rest to the proxier.
  ServiceHandler* services = nullptr;
  EndpointsHandler* endpoints = nullptr;
  ProxyProvider* provider = nullptr;
  if (mode == "iptables") {
    iptables::ProxierConfig c;
    c.iptables = runner.get();
    c.sysctl = sys.get();
    c.exec = ex.get();
    c.sync_period = std::chrono::seconds(30);
    c.min_sync_period = min_sync;
    c.hostname = "nstest";
    c.node_ip = "10.201.0.1";
    c.object_recorder = [&](const iptables::ObjectRef& o, const std::string& reason, const std::string& msg) {
      // Warnings can arrive from the sync loop's thread while the command thread reads the list.
      base::MutexLock g(events_mu);
      events.push_back(fmt::format("{} {}/{} {}: {}", o.kind, o.namespace_, o.name, reason, msg));
    };
    c.recorder = [&](const std::string& reason, const std::string& msg) {
      base::MutexLock g(events_mu);
      events.push_back(fmt::format("Node nstest {}: {}", reason, msg));
    };
    auto p = iptables::Proxier::New(std::move(c));
    if (!p.ok()) {
      // This line takes the place of the first "ok", so the parent waiting for startup reads the
      // reason instead of timing out.
      std::cout << "error " << p.status().message() << std::endl;
      return 1;
    }
    ipt_proxier = std::move(*p);
    services = ipt_proxier.get();
    endpoints = ipt_proxier.get();
    provider = ipt_proxier.get();
  } else {
    balancer = std::make_unique<userspace::LoadBalancerRR>();
    userspace::ProxierConfig c;
    c.load_balancer = balancer.get();
    c.listen_ip = "0.0.0.0";
    c.host_ip = "10.201.0.1";
    c.iptables = runner.get();
    c.exec = ex.get();
    c.sync_period = std::chrono::seconds(30);
    c.min_sync_period = min_sync;
    auto p = userspace::Proxier::New(std::move(c));
    if (!p.ok()) {
      std::cout << "error " << p.status().message() << std::endl;
      return 1;
    }
    us_proxier = std::move(*p);
    services = us_proxier.get();
    endpoints = balancer.get();
    provider = us_proxier.get();
  }
  std::stop_source stop;
  // From here on every way out must pass the join below: destroying a thread that is still
  // joinable ends the process.
  std::thread loop([&] { provider->SyncLoop(stop.get_token()); });

  // An update notification needs the old object beside the new one, so the last one sent is kept
  // by name.
  std::map<std::string, api::Endpoints> last;
  std::map<std::string, api::Service> last_lb;
  std::map<std::string, std::string> last_ip;  // cluster IP by service name
  std::string line;
  // std::endl matters for each answer: standard output is a pipe here, and an unflushed line would
  // leave the parent waiting.
  std::cout << "ok" << std::endl;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "service") {
      std::string name, ip, protocol;
      int port = 0, node_port = 0;
      in >> name >> ip >> port >> node_port >> protocol;
      services->OnServiceAdd(
          testing::MakeService("e2e", name, ip, {{"", protocol.empty() ? "TCP" : protocol, port, node_port}}));
      last_ip[name] = ip;
    } else if (cmd == "endpoints") {
      std::string name, ip;
      int port = 0;
      in >> name >> port;
      // An address IP@NODE runs on that node (the proxy's is "nstest").
      std::vector<std::string> ips, nodes;
      while (in >> ip) {
        const auto at = ip.find('@');
        ips.push_back(ip.substr(0, at));
        nodes.push_back(at == std::string::npos ? "" : ip.substr(at + 1));
      }
      auto e = testing::MakeEndpoints("e2e", name, "", port, ips);
      for (size_t i = 0; i < nodes.size(); ++i) {
        // Relies on MakeEndpoints keeping the addresses in order in one subset. With no addresses
        // the loop body never runs, so Subsets[0] is not touched.
        if (!nodes[i].empty()) e.Subsets[0].Addresses[i].NodeName = nodes[i];
      }
      if (auto it = last.find(name); it != last.end()) {
        endpoints->OnEndpointsUpdate(it->second, e);
      } else {
        endpoints->OnEndpointsAdd(e);
      }
      // Stored only after the handler returns, because the update call is given a reference to the
      // old entry in this map.
      last[name] = e;
    } else if (cmd == "lbservice") {
      // lbservice NAME CLUSTER-IP PORT NODE-PORT HC-PORT: a load-balanced
      // service whose outside traffic stays on nodes with its endpoints,
      // answering on the health-check port; again: the service changes.
      std::string name, ip;
      int port = 0, node_port = 0, hc_port = 0;
      in >> name >> ip >> port >> node_port >> hc_port;
      auto s = testing::MakeService("e2e", name, ip, {{"", "TCP", port, node_port}});
      s.Spec.Type = api::kServiceTypeLoadBalancer;
      s.Spec.ExternalTrafficPolicy = api::kExternalTrafficPolicyLocal;
      s.Spec.HealthCheckNodePort = hc_port;
      if (auto it = last_lb.find(name); it != last_lb.end()) {
        services->OnServiceUpdate(it->second, s);
      } else {
        services->OnServiceAdd(s);
      }
      last_lb[name] = s;
      last_ip[name] = ip;
    } else if (cmd == "externalip") {
      // externalip NAME IP: the service NAME (port 80, no node port) gets an
      // external IP, whatever its family.
      std::string name, ip;
      in >> name >> ip;
      // The old object is rebuilt, not remembered, so NAME must have been added before with port
      // 80 and no node port; then the external IP is the only difference the handler sees.
      auto old_s = testing::MakeService("e2e", name, last_ip[name], {{"", "TCP", 80, 0}});
      auto s = old_s;
      s.Spec.ExternalIPs.push_back(ip);
      services->OnServiceUpdate(old_s, s);
    } else if (cmd == "manyports") {
      // manyports NAME CLUSTER-IP N: one service of N ports (1000 + i).
      std::string name, ip;
      int n = 0;
      in >> name >> ip >> n;
      std::vector<testing::PortSpec> ports;
      // The names p0, p1 and so on tell the ports apart. N = 20000 gives ports 1000 to 20999;
      // above N = 64536 the numbers would pass 65535.
      for (int i = 0; i < n; ++i) ports.push_back({"p" + std::to_string(i), "TCP", 1000 + i, 0});
      services->OnServiceAdd(testing::MakeService("e2e", name, ip, ports));
    } else if (cmd == "manyendpoints") {
      // manyendpoints NAME PORT N: N addresses 10.6.x.y for the service's
      // unnamed port.
      std::string name;
      int port = 0, n = 0;
      in >> name >> port >> n;
      std::vector<std::string> ips;
      for (int i = 0; i < n; ++i) ips.push_back(fmt::format("10.6.{}.{}", i / 250, i % 250 + 1));
      endpoints->OnEndpointsAdd(testing::MakeEndpoints("e2e", name, "", port, ips));
    } else if (cmd == "agentchains") {
      // The node agent's marking chains, as its periodic pass keeps them.
      if (auto st = corvlet::netutil::SyncNetworkUtil(*runner, 14, 15); !st.ok()) {
        std::cout << "error " << st.message() << std::endl;
        continue;
      }
    } else if (cmd == "events") {
      // "ok N" and then the N warnings, one a line.
      base::MutexLock g(events_mu);
      std::cout << "ok " << events.size() << std::endl;
      for (const auto& e : events) std::cout << "event " << e << std::endl;
      continue;
    } else if (cmd == "sync" && ipt_proxier) {
      // One rule sync now; "ok MS BYTES GEN-MS": how long it took, the size
      // of its restore text and how long writing that text took.
      auto t0 = std::chrono::steady_clock::now();
      ipt_proxier->SyncProxyRules();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      // The parent parses the first two numbers by position, so their order is part of the
      // protocol.
      std::cout << "ok " << ms << " " << ipt_proxier->LastRestoreText().size() << " "
                << std::chrono::duration_cast<std::chrono::milliseconds>(ipt_proxier->LastGenerationTime()).count()
                << std::endl;
      continue;
    } else if (cmd == "synced") {
      services->OnServiceSynced();
      endpoints->OnEndpointsSynced();
    } else if (cmd == "bulk" && ipt_proxier) {
      // bulk N M: N services of M endpoints each, then one timed sync, and
      // the same restore text loaded again alone.
      int n = 0, m = 0;
      in >> n >> m;
      for (int i = 0; i < n; ++i) {
        const std::string name = "bulk" + std::to_string(i);
        services->OnServiceAdd(testing::MakeService(
            "e2e", name, fmt::format("10.4.{}.{}", i / 250, i % 250 + 1), {{"", "TCP", 80, 0}}));
        std::vector<std::string> ips;
        // i * m + j numbers the endpoints across all services, so no two share an address. With M
        // = 2, the first endpoint of bulk1 has number 2 and becomes 10.5.0.3.
        for (int j = 0; j < m; ++j) ips.push_back(fmt::format("10.5.{}.{}", (i * m + j) / 250, (i * m + j) % 250 + 1));
        endpoints->OnEndpointsAdd(testing::MakeEndpoints("e2e", name, "", 8080, ips));
      }
      auto t0 = std::chrono::steady_clock::now();
      ipt_proxier->SyncProxyRules();
      auto t1 = std::chrono::steady_clock::now();
      // A copy of the text, so the restore below loads exactly what the timed sync produced. The
      // rules are already in place by then, which leaves the second figure as the cost of the
      // restore without the proxier's own work.
      auto text = ipt_proxier->LastRestoreText();
      auto st = runner->RestoreAll(text, ipt::FlushFlag::kNoFlush, ipt::RestoreCountersFlag::kRestoreCounters);
      auto t2 = std::chrono::steady_clock::now();
      auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
      std::cout << "ok sync " << ms(t1 - t0) << " ms (rule text " << ms(ipt_proxier->LastGenerationTime())
                << " ms), restore alone " << ms(t2 - t1) << " ms, " << text.size()
                << " bytes, restore " << (st.ok() ? "ok" : st.message()) << std::endl;
      continue;
    } else if (cmd == "text" && ipt_proxier) {
      // text FILE: the last sync's restore text into FILE.
      std::string path;
      in >> path;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << ipt_proxier->LastRestoreText();
      // One check covers both a file that did not open and a failed write, since either leaves the
      // stream in a failed state.
      if (!out.flush()) {
        std::cout << "error cannot write " << path << std::endl;
        continue;
      }
    } else if (cmd == "syncs") {
      std::cout << "ok " << (ipt_proxier ? ipt_proxier->SuccessfulSyncs() : 0) << std::endl;
      continue;
    } else if (cmd == "quit") {
      // Quit gets no answer; the parent waits for the process to exit instead.
      break;
    } else {
      std::cout << "error unknown command " << cmd << std::endl;
      continue;
    }
    // The shared success answer. A branch that has already written its own answer must use
    // continue, or the parent would read this line as the reply to its next command.
    std::cout << "ok" << std::endl;
  }
  // The stop request has to come before the join, which waits for SyncLoop to return. The rules
  // are not removed here, so a later driver in the same namespace finds them.
  stop.request_stop();
  loop.join();
  return 0;
}

}  // namespace unicorv::pkg::proxy::nstest
