/*
 * Makes informers on demand, runs each on its own thread and waits for their caches to fill.
 * InformerFor fills informers_, Start launches what the map holds at that moment, and
 * WaitForCacheSync looks at launched entries only, so the order is register, start, wait. The maps
 * and the thread list are shared between callers under mu_.
 */
#include "client/informers/factory.h"

namespace unicorv::client::informers {

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<corvane::Clientset> client,
                                             base::clock::Duration default_resync)
    : client_(std::move(client)), default_resync_(default_resync) {}

SharedInformerFactory::~SharedInformerFactory() {
  own_stop_.request_stop();
  std::vector<std::thread> threads;
  {
    base::MutexLock l(mu_);
    threads.swap(threads_);
  }
  // Joined without holding mu_, so an informer thread that needs the lock can still finish.
  for (auto& t : threads) t.join();
}

std::shared_ptr<tools::cache::SharedIndexInformer> SharedInformerFactory::InformerFor(
    const machinery::reflect::TypeInfo* type, const internalinterfaces::NewInformerFunc& make) {
  base::MutexLock l(mu_);
  auto& slot = informers_[type];
  if (!slot) slot = make(client_, default_resync_);
  return slot;
}

void SharedInformerFactory::Start(std::stop_token stop) {
  base::MutexLock l(mu_);
  for (const auto& [type, informer] : informers_) {
    if (started_[type]) continue;
    started_[type] = true;
    threads_.emplace_back([informer, stop, own = own_stop_.get_token()] {
      // Ends on the caller's stop or on the factory's own.
      std::stop_source both;
      // A callback on a token that is already stopped runs right here, so Run then begins with a
      // stopped token. Both callbacks are declared after the source they refer to and are
      // therefore destroyed before it.
      std::stop_callback a(stop, [&] { both.request_stop(); });
      std::stop_callback b(own, [&] { both.request_stop(); });
      (void)informer->Run(both.get_token());
    });
  }
}

std::map<const machinery::reflect::TypeInfo*, bool> SharedInformerFactory::WaitForCacheSync(std::stop_token stop) {
  std::map<const machinery::reflect::TypeInfo*, std::shared_ptr<tools::cache::SharedIndexInformer>> started;
  {
    base::MutexLock l(mu_);
    for (const auto& [type, informer] : informers_) {
      if (started_[type]) started[type] = informer;
    }
  }
  std::map<const machinery::reflect::TypeInfo*, bool> out;
  for (const auto& [type, informer] : started) {
    // Works on the copy made above, so a long wait does not hold mu_ against InformerFor or Start.
    out[type] = tools::cache::WaitForCacheSync(stop, {[informer] { return informer->HasSynced(); }});
  }
  return out;
}

}  // namespace unicorv::client::informers
