// What every shared informer factory does, whatever clientset it serves:
// at most one informer per record type, started on request, with a wait
// for the started ones' first lists. The family factories add their group
// accessors on top.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/informers/internalinterfaces/factory_interfaces.h"
#include "client/tools/cache/controller.h"
#include "client/tools/cache/reflector.h"

namespace unicorv::client::informers {

template <typename CS>
class InformerFactoryCore : public internalinterfaces::SharedInformerFactoryFor<CS> {
 public:
  using TypeKey = const machinery::reflect::TypeInfo*;

  InformerFactoryCore(std::shared_ptr<CS> client, base::clock::Duration default_resync)
      : client_(std::move(client)), default_resync_(default_resync) {}
  // Stops and joins every informer thread: an informer must not outlive
  // the component objects it reads and writes, which go with the factory.
  ~InformerFactoryCore() override {
    own_stop_.request_stop();
    std::vector<std::unique_ptr<Launch>> launched;
    {
      base::MutexLock l(mu_);
      launched.swap(launched_);
    }
    for (auto& l : launched) l->informer->Wait();
  }
  InformerFactoryCore(const InformerFactoryCore&) = delete;
  InformerFactoryCore& operator=(const InformerFactoryCore&) = delete;

  std::shared_ptr<tools::cache::SharedIndexInformer> InformerFor(
      TypeKey type, const internalinterfaces::NewInformerFuncFor<CS>& make) override {
    base::MutexLock l(mu_);
    auto& slot = informers_[type];
    if (!slot) slot = make(client_, default_resync_);
    return slot;
  }

  void Start(std::stop_token stop) override {
    base::MutexLock l(mu_);
    for (const auto& [type, informer] : informers_) {
      if (!started_.insert(type).second) continue;
      // Ends on the caller's stop or on the factory's own.
      auto l = std::make_unique<Launch>();
      l->informer = informer;
      auto* both = &l->both;
      l->caller.emplace(stop, [both] { both->request_stop(); });
      l->own.emplace(own_stop_.get_token(), [both] { both->request_stop(); });
      // A stop already given ends it at once: Start refuses it.
      if (!both->stop_requested()) (void)informer->Start(both->get_token());
      launched_.push_back(std::move(l));
    }
  }

  // For every informer started so far: whether its cache synced before `stop`.
  std::map<TypeKey, bool> WaitForCacheSync(std::stop_token stop) {
    std::map<TypeKey, std::shared_ptr<tools::cache::SharedIndexInformer>> started;
    {
      base::MutexLock l(mu_);
      for (const auto& [type, informer] : informers_) {
        if (started_.contains(type)) started[type] = informer;
      }
    }
    std::map<TypeKey, bool> out;
    for (const auto& [type, informer] : started) {
      out[type] = tools::cache::WaitForCacheSync(stop, {[informer = informer] { return informer->HasSynced(); }});
    }
    return out;
  }

 private:
  const std::shared_ptr<CS> client_;
  const base::clock::Duration default_resync_;
  std::stop_source own_stop_;  // the factory's end
  base::Mutex mu_;
  std::map<TypeKey, std::shared_ptr<tools::cache::SharedIndexInformer>> informers_ GUARDED_BY(mu_);
  std::set<TypeKey> started_ GUARDED_BY(mu_);
  // A started informer and the stop it runs until.
  struct Launch {
    std::shared_ptr<tools::cache::SharedIndexInformer> informer;
    std::stop_source both;
    std::optional<std::stop_callback<std::function<void()>>> caller, own;
  };
  std::vector<std::unique_ptr<Launch>> launched_ GUARDED_BY(mu_);
};

}  // namespace unicorv::client::informers
