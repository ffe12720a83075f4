/*
 * Compares the routes the cloud lists with the pod ranges held by the node lister, then creates
 * and deletes routes until the two agree. Run waits for the node cache and then calls
 * ReconcileNodeRoutes period after period; that fetches both lists and hands them to Reconcile,
 * which turns the differences into closures and runs them on a worker pool. The decisions rest on
 * that one snapshot, and the controller remembers nothing between passes, so work that failed is
 * simply found again by a later pass. UpdateNetworkingCondition reports the outcome on the node
 * and retries conflicts alone.
 */
#include "pkg/controller/route/routecontroller.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "client/util/workqueue/parallelizer.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::controller::route {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace net = ::unicorv::machinery::util::net;
using namespace std::chrono_literals;

// Counts attempts, the first included: five calls to CreateRoute with waits of 100, 200, 400 and
// 800 ms between them, 1.5 s of waiting in all.
constexpr int kMaxRetries = 5;
constexpr int kUpdateNodeStatusMaxRetries = 3;

// Adapts the clientset to the small interface that SetNodeCondition writes through, turning the
// client's pair of node and error into a Result.
class ClientsetNodes final : public util::node::NodesClient {
 public:
  explicit ClientsetNodes(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  base::Result<api::Node> Patch(const std::string& name, std::string_view patch_type, const std::string& data,
                                const std::vector<std::string>& subresources) override {
    auto [node, err] = cs_->CoreV1()->Nodes().Patch(name, patch_type, data, subresources);
    if (err) return err.ToStatus();
    return node;
  }
  base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) override {
    return Patch(name, util::node::kStrategicMergePatchType, data, {"status"});
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// The last address of a network: every host bit set.
net::IP LastAddress(const net::IPNet& n) {
  auto set_host_bits = [&](auto bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int bit = static_cast<int>(i) * 8;
      if (bit + 8 <= n.prefix) continue;
      const int keep = std::max(0, n.prefix - bit);
      bytes[i] |= static_cast<unsigned char>(0xff >> keep);
    }
    return bytes;
  };
  if (n.ip.is_v4()) return boost::asio::ip::address_v4(set_host_bits(n.ip.to_v4().to_bytes()));
  return boost::asio::ip::address_v6(set_host_bits(n.ip.to_v6().to_bytes()));
}

// The nodes client hands the API's answer on as a status: a conflict (409)
// is the one that keeps the aborted code.
bool IsConflict(const base::Status& st) {
  return apierrors::IsConflict(Error(st)) || st.code() == base::Code::kAborted;
}

std::string DurationText(base::clock::Duration d) {
  return machinery::apis::meta::v1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}.String();
}

}  // namespace

std::shared_ptr<util::node::NodesClient> NewNodesClient(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetNodes>(std::move(cs));
}

// `routes` is borrowed and must outlive the controller, as must `clock` when one is given; a null
// clock selects the real one.
RouteController::RouteController(cloudprovider::Routes* routes, std::shared_ptr<util::node::NodesClient> nodes,
                                 std::shared_ptr<cache::SharedIndexInformer> node_informer,
                                 client::listers::core::v1::NodeLister lister, std::string cluster_name,
                                 std::optional<net::IPNet> cluster_cidr, base::clock::Clock* clock)
    : routes_(routes),
      nodes_(std::move(nodes)),
      cluster_name_(std::move(cluster_name)),
      cluster_cidr_(std::move(cluster_cidr)),
      lister_(std::move(lister)),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {
  // With no informer, synced_ stays empty and Run starts its passes without waiting.
  if (node_informer) synced_ = [node_informer] { return node_informer->HasSynced(); };
}

void RouteController::Run(std::stop_token stop, base::clock::Duration period) {
  // A fault escaping a pass (a cloud client's, say) is reported by the crash
  // guard, after the shutdown line.
  machinery::util::runtime::HandleCrash([&] {
    base::LogInfo("Starting route controller");
    // A destructor writes the closing line, so it appears on an early return, on a stop and while
    // an exception unwinds towards the crash guard.
    struct Finally {
      ~Finally() { base::LogInfo("Shutting down route controller"); }
    } finally;
    // A stop that arrives before the cache has filled ends Run here, without a single pass.
    if (synced_ && !WaitForCacheSync("route", stop, {synced_})) return;
    // Each period counted from the start of the previous pass.
    while (!stop.stop_requested()) {
      const auto begun = clock_->SteadyNow();
      if (auto st = ReconcileNodeRoutes(); !st.ok()) base::LogError("Couldn't reconcile node routes: {}", st.message());
      const auto spent = clock_->SteadyNow() - begun;
      // With a period of 10 s, a pass of 3 s is followed by a sleep of 7 s, and a pass of 12 s by
      // the next one at once. The sleep gives way to a stop request.
      if (spent < period && !base::SleepFor(stop, period - spent)) return;
    }
  });
}

base::Status RouteController::ReconcileNodeRoutes() {
  auto routes = routes_->ListRoutes(cluster_name_);
  // Both listings must succeed before anything is changed. Going on with an empty node list after
  // an error would make every route inside the cluster range look orphaned and have it deleted.
  if (!routes.ok()) return base::Status(routes.status().code(), "error listing routes: " + routes.status().message());
  auto [nodes, err] = lister_.List(machinery::labels::Selector::Everything());
  if (err) return base::Status(base::Code::kUnknown, "error listing nodes: " + err.Text());
  Reconcile(nodes, *routes);
  return base::OkStatus();
}

// Decides whether a route may be deleted. An unparsable range is logged and left alone, as is a
// route that reaches outside the cluster range.
bool RouteController::IsResponsibleForRoute(const cloudprovider::Route& route) const {
  auto cidr = net::ParseCIDR(route.DestinationCIDR);
  if (!cidr.ok()) {
    base::LogError("Ignoring route {}, unparsable CIDR: {}", route.Name, cidr.status().message());
    return false;
  }
  // Without a cluster range no route is ours: nothing is ever deleted.
  if (!cluster_cidr_) return false;
  // Ranges are contiguous, so having both ends inside means the whole route is inside. Checking
  // the first address alone would accept a wider range that merely starts in the cluster range.
  return cluster_cidr_->Contains(cidr->net.ip) && cluster_cidr_->Contains(LastAddress(cidr->net));
}

void RouteController::Reconcile(const std::vector<std::shared_ptr<const v1::Node>>& nodes,
                                const std::vector<cloudprovider::Route>& routes) {
  // Points into `routes`, which outlives the map. When several routes name the same node, the last
  // one listed is the one compared.
  std::map<std::string, const cloudprovider::Route*> by_node;
  for (const auto& r : routes) {
    if (!r.TargetNode.empty()) by_node[r.TargetNode] = &r;
  }
  std::vector<std::function<void()>> tasks;
  std::map<std::string, std::string> node_cidrs;
  for (const auto& node : nodes) {
    const std::string& cidr = node->Spec.PodCIDR;
    // A node without a range is also left out of node_cidrs, so a route still pointing at it is
    // deleted below.
    if (cidr.empty()) continue;
    const std::string name = node->ObjectMeta.Name;
    auto it = by_node.find(name);
    if (it != by_node.end() && it->second->DestinationCIDR == cidr) {
      auto [i, cond] = api::helper::GetNodeCondition(&node->Status, "NetworkUnavailable");
      // Skipping nodes already marked "False" keeps a settled cluster free of status writes; a
      // missing condition counts as not yet written.
      if (cond == nullptr || cond->Status != "False") (void)UpdateNetworkingCondition(name, true);
    } else {
      cloudprovider::Route route{"", name, cidr, false};
      const std::string hint = node->ObjectMeta.UID;
      // The first attempt waits for a worker of the pool: that wait is the throttling.
      const auto queued = clock_->SteadyNow();
      // The route, hint and time are captured by value because they are locals of this loop turn,
      // while the task runs after the loop has ended.
      tasks.push_back([this, route, hint, queued] {
        for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
          const auto begun = attempt == 0 ? queued : clock_->SteadyNow();
          const auto throttled = clock_->SteadyNow() - begun;
          base::LogInfo("Creating route for node {} {} with hint {}, throttled {}", route.TargetNode,
                        route.DestinationCIDR, hint, DurationText(throttled));
          // The condition is written after each attempt, so a node is marked as lacking its route
          // during the retries and the write after a success replaces that.
          auto st = routes_->CreateRoute(cluster_name_, hint, route);
          (void)UpdateNetworkingCondition(route.TargetNode, st.ok());
          if (st.ok()) {
            base::LogInfo("Created route for node {} {} with hint {} after {}", route.TargetNode,
                          route.DestinationCIDR, hint, DurationText(clock_->SteadyNow() - begun));
            return;
          }
          base::LogError("Could not create route {} {} for node {} after {}: {}", hint, route.DestinationCIDR,
                         route.TargetNode, DurationText(clock_->SteadyNow() - begun), st.message());
          // Retries back off: 100 ms, doubling.
          if (attempt + 1 < kMaxRetries) clock_->Sleep(100ms * (1 << attempt));
        }
      });
    }
    node_cidrs[name] = cidr;
  }
  for (const auto& r : routes) {
    if (!IsResponsibleForRoute(r)) continue;
    auto it = node_cidrs.find(r.TargetNode);
    // An unknown node yields an empty string. It cannot equal the destination, which
    // IsResponsibleForRoute has just parsed as a range, so the route goes.
    const std::string want = it == node_cidrs.end() ? std::string() : it->second;
    if (!r.Blackhole && r.DestinationCIDR == want) continue;
    const auto started = clock_->SteadyNow();
    // The start time is taken when the task is queued, so the durations logged here include the
    // wait for a worker.
    tasks.push_back([this, r, started] {
      base::LogInfo("Deleting route {} {}", r.Name, r.DestinationCIDR);
      auto st = routes_->DeleteRoute(cluster_name_, r);
      if (!st.ok()) {
        base::LogError("Could not delete route {} {} after {}: {}", r.Name, r.DestinationCIDR,
                       DurationText(clock_->SteadyNow() - started), st.message());
      } else {
        base::LogInfo("Deleted route {} {} after {}", r.Name, r.DestinationCIDR, DurationText(clock_->SteadyNow() - started));
      }
    });
  }
  // A bounded pool: never a thread per route. The pass ends when all ended.
  const int workers = std::min<int>(kMaxConcurrentRouteCreations, static_cast<int>(tasks.size()));
  client::util::workqueue::Parallelize(workers, static_cast<int>(tasks.size()), [&](int i) { tasks[i](); });
}

// Writes the condition through the API, building it afresh with the current time on each try.
// Conflicts are retried at once; another error is logged and returned immediately.
base::Status RouteController::UpdateNetworkingCondition(const std::string& node, bool route_created) {
  base::Status last;
  for (int i = 0; i < kUpdateNodeStatusMaxRetries; ++i) {
    api::NodeCondition c;
    c.Type = "NetworkUnavailable";
    c.Status = route_created ? "False" : "True";
    c.Reason = route_created ? "RouteCreated" : "NoRouteCreated";
    c.Message = route_created ? "RouteController created a route" : "RouteController failed to create a route";
    // Time::Unix takes seconds and the remaining nanoseconds: 1500000000 becomes 1 and 500000000.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
    const auto now = metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
    c.LastTransitionTime = now;
    last = util::node::SetNodeCondition(*nodes_, node, c, now);
    if (last.ok()) return last;
    if (!IsConflict(last)) {
      base::LogError("Error updating node {}: {}", node, last.message());
      return last;
    }
    base::LogError("Error updating node {}, retrying: {}", node, last.message());
  }
  // Reached only when all tries ended in a conflict.
  base::LogError("Error updating node {}: {}", node, last.message());
  return last;
}

}  // namespace unicorv::pkg::controller::route
