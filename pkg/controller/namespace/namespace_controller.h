// The namespace controller: every namespace in the cache that carries a
// deletion timestamp is handed, 5 s after the change that showed it, to the
// namespaced resources deleter, which empties and finalizes it. While content
// remains the namespace comes back after half the deleter's estimate.
//
//   auto c = NamespaceController::New(informer, lister, deleter, std::chrono::minutes(5));
//   c->Run(10, stop);  // blocks until stop
//
// Thread safety: informer threads enqueue while workers sync; one namespace
// is synced by one worker at a time.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/namespace/deletion/namespaced_resources_deleter.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::namespace_ {

namespace cache = ::unicorv::client::tools::cache;
using deletion::Error;

class NamespaceController : public std::enable_shared_from_this<NamespaceController> {
 public:
  // Registers its handlers on the informer; `clock` (null: the real one)
  // drives the queue's delays.
  static std::shared_ptr<NamespaceController> New(
      std::shared_ptr<cache::SharedIndexInformer> informer, client::listers::core::v1::NamespaceLister lister,
      std::shared_ptr<deletion::NamespacedResourcesDeleterInterface> deleter, base::clock::Duration resync,
      base::clock::Clock* clock = nullptr);
  ~NamespaceController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);

  // Informer handler and the sync of one key (public for tests).
  void EnqueueNamespace(const cache::Item& obj);
  Error SyncNamespaceFromKey(const std::string& key);
  // One queue step; false once the queue shuts down.
  bool ProcessNextWorkItem();

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

  NamespaceController(client::listers::core::v1::NamespaceLister lister,
                      std::shared_ptr<deletion::NamespacedResourcesDeleterInterface> deleter, base::clock::Clock* clock);

 private:
  client::listers::core::v1::NamespaceLister lister_;
  std::function<bool()> synced_;
  std::shared_ptr<deletion::NamespacedResourcesDeleterInterface> deleter_;
  base::clock::Clock* const clock_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

// Wires the deleter to the clientset and an untyped pool over `config`.
std::shared_ptr<NamespaceController> NewNamespaceController(std::shared_ptr<client::corvane::Clientset> client,
                                                            std::shared_ptr<client::dynamic::ClientPool> pool,
                                                            deletion::DiscoverResourcesFunc discover,
                                                            client::informers::SharedInformerFactory& factory,
                                                            base::clock::Duration resync,
                                                            const std::string& finalizer_token);

}  // namespace unicorv::pkg::controller::namespace_
