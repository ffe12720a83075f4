// The node cache-lifetime controller: counts the cluster's nodes, maps the
// count through a boundary table with hysteresis to a lifetime in seconds
// and writes it as the annotation "node.alpha.corvane.internal/ttl" on
// every node whose annotation differs. Node agents keep cached objects that
// long before asking again.
//
//   auto c = NewTTLController(factory, client);
//   c->Run(5, stop);  // blocks until stop
//
// Thread safety: the informer's handler thread changes the count; workers
// read the lifetime; one node's key is on one worker at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::ttl {

namespace v1 = ::unicorv::pkg::api::v1;
namespace cache = ::unicorv::client::tools::cache;
using Error = ::unicorv::machinery::util::errors::Error;

inline constexpr char kTTLAnnotation[] = "node.alpha.corvane.internal/ttl";

struct TTLBoundary {
  int sizeMin, sizeMax, ttlSeconds;
};
inline constexpr TTLBoundary kTTLBoundaries[] = {
    {0, 100, 0}, {90, 500, 15}, {450, 1000, 30}, {900, 2000, 60}, {1800, 10000, 300}, {9000, 2147483647, 600},
};

// The annotation as an integer; none when absent or not an integer.
std::optional<int64_t> GetIntFromAnnotation(const v1::Node& node, const std::string& key);
void SetIntAnnotation(v1::Node* node, const std::string& key, int64_t value);

// Strategic merge patches of a node.
class NodePatcher {
 public:
  virtual ~NodePatcher() = default;
  virtual Error Patch(const std::string& name, const std::string& patch) = 0;
};

class TTLController {
 public:
  TTLController(std::shared_ptr<NodePatcher> patcher, client::listers::core::v1::NodeLister lister,
                std::function<bool()> synced);
  ~TTLController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);

  // Informer handlers (public for tests that feed the caches by hand).
  void AddNode(const cache::Item& obj);
  void UpdateNode(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeleteNode(const cache::Item& obj);

  // Handles one queued key on the caller's thread; false when none waits.
  bool ProcessItem();
  Error UpdateNodeIfNeeded(const std::string& key);
  int DesiredTTLSeconds() const;
  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

 private:
  void Enqueue(const v1::Node& node);
  Error PatchNodeWithAnnotation(const v1::Node& node, const std::string& key, int64_t value);

  std::shared_ptr<NodePatcher> patcher_;
  client::listers::core::v1::NodeLister lister_;
  std::function<bool()> synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
  mutable base::SharedMutex mu_;
  int node_count_ GUARDED_BY(mu_) = 0;
  int desired_ttl_seconds_ GUARDED_BY(mu_) = 0;
  int boundary_step_ GUARDED_BY(mu_) = 0;
};

// Registers its handlers on the factory's node informer.
std::shared_ptr<TTLController> NewTTLController(client::informers::SharedInformerFactory& factory,
                                                std::shared_ptr<client::corvane::Clientset> client);

}  // namespace unicorv::pkg::controller::ttl
