#include "pkg/corvlet/config/apiserver.h"

#include "machinery/fields/fields.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace cache = ::unicorv::client::tools::cache;

class UndeltaStore final : public cache::Store {
 public:
  UndeltaStore(std::function<void(std::vector<cache::Item>)> push, cache::KeyFunc key)
      : inner_(cache::NewStore(std::move(key))), push_(std::move(push)) {}

  base::Status Add(const cache::Item& obj) override { return Then(inner_->Add(obj)); }
  base::Status Update(const cache::Item& obj) override { return Then(inner_->Update(obj)); }
  base::Status Delete(const cache::Item& obj) override { return Then(inner_->Delete(obj)); }
  base::Status Replace(const std::vector<cache::Item>& list, const std::string& rv) override {
    return Then(inner_->Replace(list, rv));
  }
  base::Status Resync() override { return inner_->Resync(); }
  base::Result<std::pair<cache::Item, bool>> Get(const cache::Item& obj) const override { return inner_->Get(obj); }
  base::Result<std::pair<cache::Item, bool>> GetByKey(const std::string& key) const override {
    return inner_->GetByKey(key);
  }
  std::vector<std::string> ListKeys() const override { return inner_->ListKeys(); }
  std::vector<cache::Item> List() const override { return inner_->List(); }

 private:
  base::Status Then(base::Status st) {
    if (st.ok()) push_(inner_->List());
    return st;
  }
  std::shared_ptr<cache::Store> inner_;
  std::function<void(std::vector<cache::Item>)> push_;
};

}  // namespace

std::shared_ptr<cache::Store> NewUndeltaStore(std::function<void(std::vector<cache::Item>)> push,
                                              cache::KeyFunc key) {
  return std::make_shared<UndeltaStore>(std::move(push), std::move(key));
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
