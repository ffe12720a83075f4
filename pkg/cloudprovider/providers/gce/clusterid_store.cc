// The cluster identity kept in the config map corv-system/ingress-uid,
// read and created through the controller manager's API client
// ("cloud-provider") and followed by an informer once the client exists.
#include "pkg/cloudprovider/providers/gce/clusterid_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"
#include "client/listers/lister.h"
#include "client/tools/cache/controller.h"
#include "machinery/api/equality/semantic.h"
#include "machinery/api/errors/errors.h"
#include "machinery/fields/fields.h"
#include "machinery/reflect/type.h"
#include "pkg/controller/client_builder.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

namespace cache = ::unicorv::client::tools::cache;

constexpr char kNamespace[] = "corv-system";
constexpr char kName[] = "ingress-uid";
// The store's key for the map, namespace and name joined by a slash. It must agree with the two
// constants above, or Cached looks up a key that no listed map has.
constexpr char kKey[] = "corv-system/ingress-uid";

// The identity's config map in an event, or null for any other object.
std::shared_ptr<const api::v1::ConfigMap> IdentityOf(const cache::Item& item) {
  // Null has two meanings here: an item with no object or an object of another type is logged as
  // an error, while a config map under another name or namespace is passed over silently. Callers
  // treat both as nothing to do.
  const auto* ref = item.object_ref();
  auto cm = ref ? client::listers::As<api::v1::ConfigMap>(*ref) : nullptr;
  if (!cm) {
    base::LogError("Expected v1.ConfigMap, item={}, typeIsOk=false", item.object_ref() ? "object" : "none");
    return nullptr;
  }
  if (cm->ObjectMeta.Namespace != kNamespace || cm->ObjectMeta.Name != kName) return nullptr;
  return cm;
}

// The map's data as the log shows it: map[key:value ...], keys in order.
std::string DataText(const IDData& data) {
  std::vector<std::string> items;
  // std::map iterates in key order, so {uid: u1, provider-uid: p2} prints as map[provider-uid:p2
  // uid:u1] however it was filled, and empty data prints as map[].
  for (const auto& [k, v] : data) items.push_back(k + ":" + v);
  return fmt::format("map[{}]", fmt::join(items, " "));
}

// Answers from the informer's store once that has synced. The event handlers only log; they copy
// no values, so Get and Cached depend on the store alone.
class WatchedStore final : public ClusterIDStore {
 public:
  WatchedStore(std::shared_ptr<cache::ListerWatcher> lw, std::function<base::Result<std::optional<IDData>>()> get,
               std::function<base::Status(const IDData&)> create)
      : get_(std::move(get)), create_(std::move(create)) {
    auto log = std::make_shared<cache::ResourceEventHandlerFuncs>();
    log->AddFunc = [](const cache::Item& obj) {
      if (auto cm = IdentityOf(obj)) {
        UNICORV_V(4)("Observed new configmap for clusteriD: {}, {}; setting local values", cm->ObjectMeta.Name,
                     DataText(cm->Data));
      }
    };
    log->UpdateFunc = [](const cache::Item& old_obj, const cache::Item& obj) {
      auto cm = IdentityOf(obj);
      if (!cm) return;
      // A resync hands the same map again: nothing observed.
      const auto* old_ref = old_obj.object_ref();
      // An update without an old object leaves old_cm null and is logged as a change, since there
      // is nothing to compare it with.
      auto old_cm = old_ref ? client::listers::As<api::v1::ConfigMap>(*old_ref) : nullptr;
      if (old_cm && machinery::api::equality::DeepEqual(*old_cm, *cm)) return;
      UNICORV_V(4)("Observed updated configmap for clusteriD {}, {}; setting local values", cm->ObjectMeta.Name,
                   DataText(cm->Data));
    };
    auto informer = cache::NewInformer(std::move(lw), machinery::reflect::TypeOf<api::v1::ConfigMap>(),
                                       std::chrono::minutes(10), log);
    store_ = informer.store;
    controller_ = std::move(informer.controller);
    // The thread starts listing and watching as soon as the object is built, so store_ and
    // controller_ are set before it. It holds a bare pointer to the controller, which stays valid
    // because runner_ is destroyed, and so joined, before controller_.
    runner_ = std::jthread([c = controller_.get()](std::stop_token stop) { (void)c->Run(stop); });
  }

  base::Result<std::optional<IDData>> Get() override {
    if (!controller_->HasSynced()) return get_();  // the watch has not listed yet: ask
    // After the sync a missing map is a successful answer with no value, not an error.
    return Cached();
  }
  base::Status Create(const IDData& data) override { return create_(data); }
  // Never asks the server. No value can mean that the map does not exist, but before the first
  // listing it only means that nothing has arrived yet.
  std::optional<IDData> Cached() override {
    auto got = store_->GetByKey(kKey);
    if (!got.ok() || !got->second) return std::nullopt;
    auto cm = IdentityOf(got->first);
    if (!cm) return std::nullopt;
    return cm->Data;
  }

 private:
  std::function<base::Result<std::optional<IDData>>()> get_;
  std::function<base::Status(const IDData&)> create_;
  std::shared_ptr<cache::Store> store_;
  std::unique_ptr<cache::Controller> controller_;
  std::jthread runner_;  // last: stopped and joined before the rest goes
};

// The client is made on first use and again after a failure to make it:
// a builder that cannot give one yet is logged and asked again next time.
class ApiStore final : public ClusterIDStore {
 public:
  explicit ApiStore(controller::ControllerClientBuilder* builder) : builder_(builder) {}
  base::Result<std::optional<IDData>> Get() override {
    // The lock is released when Watched returns, so the request itself runs without it. The bare
    // pointer stays good because watched_ is set once and never replaced while this object lives.
    UNICORV_ASSIGN_OR_RETURN(auto* w, Watched());
    return w->Get();
  }
  base::Status Create(const IDData& data) override {
    UNICORV_ASSIGN_OR_RETURN(auto* w, Watched());
    return w->Create(data);
  }
  std::optional<IDData> Cached() override {
    // Makes no client: until a Get or Create has succeeded in making one, the answer is no value.
    base::MutexLock l(mu_);
    return watched_ ? watched_->Cached() : std::nullopt;
  }

 private:
  base::Result<ClusterIDStore*> Watched() {
    // Held while the client is made, so that two first callers cannot each start an informer.
    base::MutexLock l(mu_);
    if (watched_) return watched_.get();
    auto made = builder_->Client("cloud-provider");
    if (!made.ok()) {
      base::LogError("GCE cloud provider: no API client for the cluster ID yet: {}", made.status().message());
      return made.status();
    }
    std::shared_ptr<client::corvane::Clientset> cs = *made;
    // The field selector limits both list and watch to the one name, so other config maps in the
    // namespace are not fetched or cached.
    auto lw = cache::NewListWatchFromClient(cs->CoreV1()->RESTClient(), "configmaps", kNamespace,
                                            machinery::fields::Selector::HasTerm("metadata.name", kName));
    // Both callbacks share ownership of the client set, which therefore lives as long as the store
    // that holds them.
    auto get = [cs]() -> base::Result<std::optional<IDData>> {
      auto [cm, err] = cs->CoreV1()->ConfigMaps(kNamespace).Get(kName, {});
      // A missing map becomes an empty success, so that a caller can tell "not created yet" from
      // "could not ask".
      if (err && machinery::api::errors::IsNotFound(err)) return std::optional<IDData>();
      if (err) return err.ToStatus();
      return std::optional<IDData>(cm.Data);
    };
    auto create = [cs](const IDData& data) -> base::Status {
      api::v1::ConfigMap cm;
      cm.ObjectMeta.Namespace = kNamespace;
      cm.ObjectMeta.Name = kName;
      cm.Data = data;
      auto [out, err] = cs->CoreV1()->ConfigMaps(kNamespace).Create(cm);
      return err ? err.ToStatus() : base::OkStatus();
    };
    watched_ = NewWatchedClusterIDStore(std::move(lw), std::move(get), std::move(create));
    return watched_.get();
  }

  // Borrowed, not owned: the builder must stay alive until a client has been made from it.
  controller::ControllerClientBuilder* const builder_;
  base::Mutex mu_;
  std::unique_ptr<ClusterIDStore> watched_ GUARDED_BY(mu_);
};

// Without a builder every question fails, as before Initialize.
class NoStore final : public ClusterIDStore {
 public:
  explicit NoStore(base::Status why) : why_(std::move(why)) {}
  base::Result<std::optional<IDData>> Get() override { return why_; }
  base::Status Create(const IDData&) override { return why_; }

 private:
  base::Status why_;
};

}  // namespace

std::unique_ptr<ClusterIDStore> NewWatchedClusterIDStore(
    std::shared_ptr<cache::ListerWatcher> lw, std::function<base::Result<std::optional<IDData>>()> get,
    std::function<base::Status(const IDData&)> create) {
  return std::make_unique<WatchedStore>(std::move(lw), std::move(get), std::move(create));
}

std::unique_ptr<ClusterIDStore> NewClusterIDStore(controller::ControllerClientBuilder* builder) {
  // A null builder still yields a store, so callers need no null check and meet the reason as a
  // FailedPrecondition status from Get or Create.
  if (!builder) return std::make_unique<NoStore>(base::FailedPrecondition("no API client for the cluster ID"));
  return std::make_unique<ApiStore>(builder);
}

}  // namespace unicorv::pkg::cloudprovider::gce
