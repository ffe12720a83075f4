#include "pkg/corvlet/config/apiserver.h"

#include "client/tools/cache/aux_caches.h"
#include "machinery/fields/fields.h"

namespace unicorv::pkg::corvlet::config {
namespace cache = ::unicorv::client::tools::cache;

std::shared_ptr<cache::Store> NewUndeltaStore(std::function<void(std::vector<cache::Item>)> push,
                                              cache::KeyFunc key) {
  return std::make_shared<cache::UndeltaStore>(
      std::move(key), [push = std::move(push)](const std::vector<cache::Item>& items) { push(items); });
}

base::Result<std::unique_ptr<SourceApiserver>> SourceApiserver::New(const client::corvane::Clientset& client,
                                                                    const std::string& node_name, SendFunc updates,
                                                                    std::stop_token stop) {
  auto lw = cache::NewListWatchFromClient(client.CoreV1()->RESTClient(), "pods", "",
                                          machinery::fields::Selector::HasTerm("spec.nodeName", node_name));
  return NewFromLW(std::move(lw), std::move(updates), stop);
}

base::Result<std::unique_ptr<SourceApiserver>> SourceApiserver::NewFromLW(std::shared_ptr<cache::ListerWatcher> lw,
                                                                          SendFunc updates, std::stop_token stop) {
  auto push = [updates](std::vector<cache::Item> items) {
    types::PodUpdate u{.Op = types::PodOperation::SET, .Source = types::kApiserverSource};
    for (const auto& it : items) {
      if (const auto* obj = it.object()) {
        if (const auto* pod = obj->As<v1::Pod>()) u.Pods.push_back(std::make_shared<v1::Pod>(*pod));
      }
    }
    updates(std::move(u));
  };
  auto store = NewUndeltaStore(std::move(push), cache::MetaNamespaceKeyFunc);
  auto s = std::unique_ptr<SourceApiserver>(new SourceApiserver());
  s->reflector_ = cache::Reflector::New(std::move(lw), machinery::reflect::TypeOf<v1::Pod>(), store,
                                        base::clock::Duration::zero());
  UNICORV_RETURN_IF_ERROR(s->reflector_->RunUntil(stop));
  return s;
}

}  // namespace unicorv::pkg::corvlet::config
