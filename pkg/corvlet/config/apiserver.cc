/*
 * Turns the API server's pods for one node into updates that each carry the full current set. A
 * reflector lists and watches into an undelta store, the store hands its whole content to a push
 * callback on a change, and the callback sends one SET update. Copies of unchanged pods are kept
 * between pushes and shared by successive updates.
 */
#include "pkg/corvlet/config/apiserver.h"

#include <map>
#include <utility>

#include "base/mutex.h"
#include "client/tools/cache/aux_caches.h"
#include "machinery/fields/fields.h"

namespace unicorv::pkg::corvlet::config {
namespace cache = ::unicorv::client::tools::cache;

std::shared_ptr<cache::Store> NewUndeltaStore(std::function<void(std::vector<cache::Item>)> push,
                                              cache::KeyFunc key) {
  return std::make_shared<cache::UndeltaStore>(
      std::move(key), [push = std::move(push)](const std::vector<cache::Item>& items) { push(items); });
}

// The empty namespace means all namespaces; the field selector makes the server filter by node.
base::Result<std::unique_ptr<SourceApiserver>> SourceApiserver::New(const client::corvane::Clientset& client,
                                                                    const std::string& node_name, SendFunc updates,
                                                                    std::stop_token stop) {
  auto lw = cache::NewListWatchFromClient(client.CoreV1()->RESTClient(), "pods", "",
                                          machinery::fields::Selector::HasTerm("spec.nodeName", node_name));
  return NewFromLW(std::move(lw), std::move(updates), stop);
}

base::Result<std::unique_ptr<SourceApiserver>> SourceApiserver::NewFromLW(std::shared_ptr<cache::ListerWatcher> lw,
                                                                          SendFunc updates, std::stop_token stop) {
  // The copies sent last, by namespace and name with their UID and
  // resource version: a pod the server has not written since is sent as
  // the same copy again (no one changes what a source sent), so a change
  // copies one pod, not every pod of the node.
  struct Copy {
    std::string uid, version;
    std::shared_ptr<v1::Pod> pod;
  };
  struct Sent {
    base::Mutex mu;
    std::map<std::string, Copy> pods GUARDED_BY(mu);
  };
  // Shared because the callback is stored in a copyable std::function, which a mutex could not be
  // captured into by value, and outlives this call.
  auto sent = std::make_shared<Sent>();
  auto push = [updates, sent](std::vector<cache::Item> items) {
    types::PodUpdate u{.Op = types::PodOperation::SET, .Source = types::kApiserverSource};
    {
      base::MutexLock lock(sent->mu);
      // Built afresh from the items, so copies of pods that are gone are dropped.
      std::map<std::string, Copy> now;
      for (const auto& it : items) {
        const auto* obj = it.object();
        const auto* pod = obj ? obj->As<v1::Pod>() : nullptr;
        if (!pod) continue;
        const auto& m = pod->ObjectMeta;
        std::string key = m.Namespace + "/" + m.Name;
        auto was = sent->pods.find(key);
        // The UID tells a recreated pod from its namesake; an empty resource version never
        // matches. If a stays at version 7 while b goes from 8 to 9, only b is copied.
        bool same = was != sent->pods.end() && !m.ResourceVersion.empty() && was->second.uid == m.UID &&
                    was->second.version == m.ResourceVersion;
        std::shared_ptr<v1::Pod> copy = same ? was->second.pod : std::make_shared<v1::Pod>(*pod);
        u.Pods.push_back(copy);
        now[std::move(key)] = Copy{m.UID, m.ResourceVersion, std::move(copy)};
      }
      sent->pods = std::move(now);
    }
    // Called after the lock is released, so a slow receiver does not hold it.
    updates(std::move(u));
  };
  auto store = NewUndeltaStore(std::move(push), cache::MetaNamespaceKeyFunc);
  auto s = std::unique_ptr<SourceApiserver>(new SourceApiserver());
  // The zero period means no periodic resync.
  s->reflector_ = cache::Reflector::New(std::move(lw), machinery::reflect::TypeOf<v1::Pod>(), store,
                                        base::clock::Duration::zero());
  UNICORV_RETURN_IF_ERROR(s->reflector_->RunUntil(stop));
  return s;
}

}  // namespace unicorv::pkg::corvlet::config
