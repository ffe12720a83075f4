/*
 * Keeps private copies of volumes and claims in step with the informers and passes each accepted
 * change on to the sync decisions. Informer events put only an object's key on one of two queues,
 * and a worker per queue then reads the object by that key. If the lister has it, the object goes
 * through the version check into the private cache and on to SyncVolume or SyncClaim; if the
 * lister reports it not found, the cached copy serves to process the deletion. Deleting one side
 * of a bound pair queues the other side, so the two queues feed each other. New has to finish the
 * set-up before Start, and the caches have to be filled before the workers run.
 */
#include "pkg/controller/volume/persistentvolume/pv_controller.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/corvane/events/event_sink.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace record = ::unicorv::client::tools::record;

// Passes each VolumeAPI call to the typed clientset and holds nothing but a share of it. Claims
// are namespaced, so their writes take the namespace from the object itself, while volumes are
// addressed by name alone.
class ClientsetVolumeAPI final : public VolumeAPI {
 public:
  explicit ClientsetVolumeAPI(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::PersistentVolume, Error> GetVolume(const std::string& name) override {
    return cs_->CoreV1()->PersistentVolumes().Get(name, {});
  }
  std::pair<v1::PersistentVolume, Error> CreateVolume(const v1::PersistentVolume& v) override {
    return cs_->CoreV1()->PersistentVolumes().Create(v);
  }
  std::pair<v1::PersistentVolume, Error> UpdateVolume(const v1::PersistentVolume& v) override {
    return cs_->CoreV1()->PersistentVolumes().Update(v);
  }
  std::pair<v1::PersistentVolume, Error> UpdateVolumeStatus(const v1::PersistentVolume& v) override {
    return cs_->CoreV1()->PersistentVolumes().UpdateStatus(v);
  }
  Error DeleteVolume(const std::string& name, const std::string& uid) override {
    metav1::DeleteOptions options;
    // The UID travels with the request, so the comparison happens as part of the delete. A check
    // made here beforehand would leave a gap in which the volume could be replaced by another of
    // the same name.
    options.Preconditions = metav1::Preconditions{.UID = uid};
    return cs_->CoreV1()->PersistentVolumes().Delete(name, &options);
  }
  std::pair<v1::PersistentVolumeClaim, Error> GetClaim(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->PersistentVolumeClaims(ns).Get(name, {});
  }
  std::pair<v1::PersistentVolumeClaim, Error> UpdateClaim(const v1::PersistentVolumeClaim& c) override {
    return cs_->CoreV1()->PersistentVolumeClaims(c.ObjectMeta.Namespace).Update(c);
  }
  std::pair<v1::PersistentVolumeClaim, Error> UpdateClaimStatus(const v1::PersistentVolumeClaim& c) override {
    return cs_->CoreV1()->PersistentVolumeClaims(c.ObjectMeta.Namespace).UpdateStatus(c);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Null when the item carries no object reference, so callers test the result before using it.
template <typename T>
std::shared_ptr<const T> Typed(const cache::Item& item) {
  if (const auto* ref = item.object_ref()) return client::listers::As<T>(*ref);
  return nullptr;
}

// Wraps a typed object in the form the stores and key functions take. It dereferences the pointer,
// so the object must not be null.
template <typename T>
cache::Item ItemOf(const std::shared_ptr<const T>& o) {
  return cache::Item(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(*o)));
}

// Stores `obj` under its key unless the stored version is newer.
template <typename T>
base::Result<bool> StoreObjectUpdate(cache::Store& store, const std::shared_ptr<const T>& obj, const char* kind) {
  // There are three outcomes: true when the object was stored, false when it was skipped as stale,
  // and an error when the key, the lookup, a version or the write fails. UpdateVolume and
  // UpdateClaim go on to sync only on true.
  cache::Item item = ItemOf(obj);
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(item);
  if (!key.ok()) return base::Internal(fmt::format("Couldn't get key for object {}: {}", item.Describe(true), key.status().message()));
  auto found = store.GetByKey(*key);
  if (!found.ok()) {
    return base::Internal(fmt::format("Error finding {} {} in controller cache: {}", kind, base::strings::Quote(*key),
                                      found.status().message()));
  }
  const std::string& version = obj->ObjectMeta.ResourceVersion;
  // A first sighting has nothing to compare with, so it is added without its version being parsed.
  if (!found->second) {
    UNICORV_V(4)("storeObjectUpdate: adding {} {}, version {}", kind, base::strings::Quote(*key), version);
    if (auto st = store.Add(item); !st.ok()) {
      return base::Internal(fmt::format("Error adding {} {} to controller cache: {}", kind, base::strings::Quote(*key),
                                        st.message()));
    }
    return true;
  }
  // Empty when `s` is a whole signed 64-bit decimal, else why not.
  auto parse = [](const std::string& s, int64_t* out) -> std::string {
    // The sign may be a "+" too, which from_chars does not take.
    std::string_view d = s;
    // The plus is dropped only when a digit follows. "+5" therefore reads as 5, while "+-5" keeps
    // its plus and is rejected; stripping it regardless would turn that text into -5.
    if (d.size() > 1 && d[0] == '+' && d[1] >= '0' && d[1] <= '9') d.remove_prefix(1);
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), *out);
    // Overflow gets its own message: "9223372036854775808" is well formed but one above the
    // largest int64_t.
    if (ec == std::errc::result_out_of_range) return fmt::format("parsing {}: value out of range", base::strings::Quote(s));
    // from_chars stops quietly at the first character it can't use, so "12a" yields 12 without an
    // error code. Comparing the end pointer catches such leftovers; an empty string fails through
    // the error code.
    if (ec != std::errc() || p != d.data() + d.size()) return fmt::format("parsing {}: invalid syntax", base::strings::Quote(s));
    return {};
  };
  int64_t new_version = 0, old_version = 0;
  if (auto why = parse(version, &new_version); !why.empty()) {
    return base::InvalidArgument(
        fmt::format("Error parsing ResourceVersion {} of {} {}: {}", base::strings::Quote(version), kind,
                    base::strings::Quote(*key), why));
  }
  auto old = Typed<T>(found->first);
  // A cached entry that does not convert to T gives an empty text, which parse refuses. The call
  // then ends in an error and the entry is not overwritten.
  const std::string old_text = old ? old->ObjectMeta.ResourceVersion : std::string();
  if (auto why = parse(old_text, &old_version); !why.empty()) {
    return base::InvalidArgument(
        fmt::format("Error parsing old ResourceVersion {} of {} {}: {}", base::strings::Quote(old_text), kind,
                    base::strings::Quote(*key), why));
  }
  // Only a strictly newer cached version wins. With 12 in the cache, an incoming 11 is skipped,
  // but another 12 is stored and returns true. Periodic resyncs deliver unchanged objects and
  // depend on this: with >= here they would no longer lead to a sync.
  if (old_version > new_version) {
    UNICORV_V(4)("storeObjectUpdate: ignoring {} {} version {}", kind, base::strings::Quote(*key), version);
    return false;
  }
  UNICORV_V(4)("storeObjectUpdate updating {} {} with version {}", kind, base::strings::Quote(*key), version);
  if (auto st = store.Update(item); !st.ok()) {
    return base::Internal(fmt::format("Error updating {} {} in controller cache: {}", kind, base::strings::Quote(*key),
                                      st.message()));
  }
  return true;
}

}  // namespace

std::shared_ptr<VolumeAPI> NewClientsetVolumeAPI(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetVolumeAPI>(std::move(cs));
}

// Words the refusal for a host service this controller does not offer. GetNodeLabels and GetHostIP
// have branches of their own because their texts carry "()", which the general patterns would
// leave out.
std::string PersistentVolumeController::RefusalText(std::string_view op) const {
  if (op == "GetSecret" || op == "GetConfigMap") return fmt::format("{} unsupported in PersistentVolumeController", op);
  if (op == "GetNodeLabels") return "GetNodeLabels() unsupported in PersistentVolumeController";
  if (op == "GetHostIP") return "PersistentVolumeController.GetHostIP() is not implemented";
  return fmt::format("PersistentVolumeController.{} is not implemented", op);
}

// Gives the same "namespace/name" form as the informer keys, for example "default/data".
// ClaimWorker splits its keys on that form, so a key built here can go straight onto claim_queue_.
std::string ClaimToClaimKey(const v1::PersistentVolumeClaim& c) {
  return fmt::format("{}/{}", c.ObjectMeta.Namespace, c.ObjectMeta.Name);
}
std::string ClaimRefToClaimKey(const v1::ObjectReference& r) { return fmt::format("{}/{}", r.Namespace, r.Name); }

// Expects a non-null InformerFactory, which New checks first. client_ copies CorvClient instead of
// moving it because the initializer of api_ still reads it. Plug-ins and event handlers are left
// to New, since the handlers need a weak pointer and none can be had until a shared_ptr owns the
// object.
PersistentVolumeController::PersistentVolumeController(ControllerParameters p)
    : client_(p.CorvClient),
      cloud_(std::move(p.Cloud)),
      api_(p.API ? p.API : NewClientsetVolumeAPI(p.CorvClient)),
      clock_(p.Clock ? p.Clock : &base::clock::RealClock::Get()),
      enable_dynamic_provisioning_(p.EnableDynamicProvisioning),
      cluster_name_(p.ClusterName),
      volume_lister_(p.InformerFactory->Core().V1().PersistentVolumes().Lister()),
      claim_lister_(p.InformerFactory->Core().V1().PersistentVolumeClaims().Lister()),
      class_lister_(p.InformerFactory->Storage().V1().StorageClasses().Lister()),
      volumes_(PersistentVolumeOrderedIndex::New()),
      claims_(cache::NewStore(cache::DeletionHandlingMetaNamespaceKeyFunc)),
      claim_queue_(client::util::workqueue::NewNamed("claims")),
      volume_queue_(client::util::workqueue::NewNamed("volumes")),
      operations_(pkg::util::operationmap::NewOperationMap(true)) {
  // With a supplied recorder broadcaster_ stays null, which is why the destructor tests it before
  // shutting it down.
  if (p.EventRecorder) {
    recorder_ = p.EventRecorder;
  } else {
    auto r = ::unicorv::client::corvane::events::NewEventRecording(client_, "persistentvolume-controller");
    broadcaster_ = std::move(r.broadcaster);
    recorder_ = std::move(r.recorder);
  }
}

base::Result<std::shared_ptr<PersistentVolumeController>> PersistentVolumeController::New(ControllerParameters p) {
  if (!p.InformerFactory) return base::InvalidArgument("persistent volume controller needs an informer factory");
  // These values are taken out before p is moved into the constructor below; reading them from p
  // afterwards would find moved-from members.
  auto plugins = p.VolumePlugins;
  auto* f = p.InformerFactory;
  auto resync = p.SyncPeriod;
  auto c = std::make_shared<PersistentVolumeController>(std::move(p));
  // The controller itself is the host given to the plug-ins. This comes before any handler is
  // registered, so a failure returns without an informer ever having been connected to the
  // controller.
  if (auto st = c->plugins_.InitPlugins(std::move(plugins), c.get()); !st.ok()) {
    return base::InvalidArgument(
        fmt::format("Could not initialize volume plugins for PersistentVolume Controller: {}", st.message()));
  }
  // The informers hold the handlers and may outlive the controller. A shared pointer in them would
  // keep it alive; with the weak one, a late event finds nothing to lock and does nothing, and a
  // successful lock keeps the controller alive for the length of the Enqueue call.
  std::weak_ptr<PersistentVolumeController> weak = c;
  auto handlers = [weak](bool volumes) {
    auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
    auto enqueue = [weak, volumes](const cache::Item& obj) {
      if (auto self = weak.lock()) self->Enqueue(volumes ? *self->volume_queue_ : *self->claim_queue_, obj);
    };
    h->AddFunc = enqueue;
    h->UpdateFunc = [enqueue](const cache::Item&, const cache::Item& n) { enqueue(n); };
    // Deletions queue a key just as additions do. The worker recognizes a deletion by the object's
    // absence from the lister, not by the kind of event.
    h->DeleteFunc = enqueue;
    return h;
  };
  auto vi = f->Core().V1().PersistentVolumes().Informer();
  vi->AddEventHandlerWithResyncPeriod(handlers(true), resync);
  auto ci = f->Core().V1().PersistentVolumeClaims().Informer();
  ci->AddEventHandlerWithResyncPeriod(handlers(false), resync);
  // Storage classes get no handler, so a changed class queues nothing by itself. Their informer is
  // only waited for, so that class lookups do not begin on an unfilled lister.
  auto si = f->Storage().V1().StorageClasses().Informer();
  c->synced_ = {[vi] { return vi->HasSynced(); }, [ci] { return ci->HasSynced(); }, [si] { return si->HasSynced(); }};
  return c;
}

// Shutting down the queues releases workers blocked in Get. Running operations are waited for
// before members are destroyed, and the broadcaster goes last so that events they still send have
// somewhere to go.
PersistentVolumeController::~PersistentVolumeController() {
  stop_.request_stop();
  claim_queue_->ShutDown();
  volume_queue_->ShutDown();
  operations_->WaitForCompletion();
  if (broadcaster_) broadcaster_->Shutdown();
}

// Queues the key and not the object, so several changes waiting under one key collapse into one
// sync, which reads the state current at that time. An object without a usable key is logged and
// dropped.
void PersistentVolumeController::Enqueue(client::util::workqueue::Interface& q, const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    base::LogError("failed to get key from object: {}", key.status().message());
    return;
  }
  UNICORV_V(5)("enqueued {} for sync", base::strings::Quote(*key));
  q.Add(*key);
}

base::Result<bool> PersistentVolumeController::StoreVolumeUpdate(const VolumeRef& volume) {
  return StoreObjectUpdate(*volumes_.store(), volume, "volume");
}
base::Result<bool> PersistentVolumeController::StoreClaimUpdate(const ClaimRef& claim) {
  return StoreObjectUpdate(*claims_, claim, "claim");
}

// Returns false only when a list call fails; an object that can't be stored is logged and passed
// over. Repeating the whole call is harmless: if volumes were stored and listing claims then
// failed, the next try stores the same volume versions again, which the version check accepts.
bool PersistentVolumeController::InitializeCaches() {
  auto [volumes, verr] = volume_lister_.List(machinery::labels::Selector::Everything());
  if (verr) {
    base::LogError("PersistentVolumeController can't initialize caches: {}", verr.Text());
    return false;
  }
  for (const auto& v : volumes) {
    if (auto st = StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(*v)); !st.ok()) {
      base::LogError("error updating volume cache: {}", st.status().message());
    }
  }
  auto [claims, cerr] = claim_lister_.List(machinery::labels::Selector::Everything());
  if (cerr) {
    base::LogError("PersistentVolumeController can't initialize caches: {}", cerr.Text());
    return false;
  }
  for (const auto& c : claims) {
    if (auto st = StoreClaimUpdate(std::make_shared<const v1::PersistentVolumeClaim>(*c)); !st.ok()) {
      base::LogError("error updating claim cache: {}", st.status().message());
    }
  }
  UNICORV_V(4)("controller initialized");
  return true;
}

std::shared_ptr<controller::StartedWorkers> PersistentVolumeController::Start(std::stop_token stop) {
  // Ties the caller's token to the controller's own stop source. forward_stop_ is declared after
  // stop_ and so destroyed before it, which means the callback cannot run against a stop source
  // that is already gone.
  forward_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([this] { stop_.request_stop(); }));
  // The workers start only with filled caches: a claim missing from an
  // empty cache would look deleted. Listed again a second after a failure.
  auto synced = synced_;
  // Placed behind the informer checks, because listing makes sense only once the listers are
  // filled. The retry time sits behind a shared pointer so that copies of this std::function share
  // one value.
  synced.push_back([this, next = std::make_shared<base::clock::SteadyTime>()] {
    auto now = clock_->SteadyNow();
    // After a failure at second 100, a poll at 100.5 returns here without listing, and one at 101
    // tries again. The initial zero time lets the first poll through.
    if (now < *next) return false;
    if (InitializeCaches()) return true;
    *next = now + std::chrono::seconds(1);
    return false;
  });
  // The shut-down line keeps the spelling operators search their logs for.
  return controller::StartWorkers({.starting = "Starting persistent volume controller",
                                   .shutting = "Shutting down peristent volume controller",
                                   .cache = "persistent volume",
                                   .workers = 1,
                                   .synced = std::move(synced),
                                   .loops = {{volume_queue_, [this] { return VolumeWorker(); }},
                                             {claim_queue_, [this] { return ClaimWorker(); }}},
                                   .on_end = [this] { operations_->WaitForCompletion(); }},
                                  stop);
}

void PersistentVolumeController::Run(std::stop_token stop) { Start(stop)->Wait(); }

// The volume leaves the cache before its claim is queued, so the claim's sync already finds it
// missing. A volume without a claim reference wakes no one.
void PersistentVolumeController::DeleteVolumeFromCache(const VolumeRef& volume) {
  (void)volumes_.store()->Delete(ItemOf(volume));
  UNICORV_V(4)("volume {} deleted", base::strings::Quote(volume->ObjectMeta.Name));
  if (volume->Spec.ClaimRef) {
    std::string key = ClaimRefToClaimKey(*volume->Spec.ClaimRef);
    UNICORV_V(5)("deleteVolume[{}]: scheduling sync of claim {}", volume->ObjectMeta.Name, base::strings::Quote(key));
    claim_queue_->Add(key);
  }
}

void PersistentVolumeController::DeleteClaimFromCache(const ClaimRef& claim) {
  (void)claims_->Delete(ItemOf(claim));
  const std::string key = ClaimToClaimKey(*claim);
  UNICORV_V(4)("claim {} deleted", base::strings::Quote(key));
  UNICORV_V(5)("deleteClaim[{}]: scheduling sync of volume {}", key, base::strings::Quote(claim->Spec.VolumeName));
  // Wakes the volume so that it can be released now that its claim is gone. Without this it would
  // be looked at only on its own next change or resync.
  volume_queue_->Add(claim->Spec.VolumeName);
}

// Failures are logged and not returned, and nothing is put back on the queue here, so a failed
// sync is tried again at the volume's next event or periodic resync.
void PersistentVolumeController::UpdateVolume(const VolumeRef& volume) {
  auto stored = StoreVolumeUpdate(volume);
  if (!stored.ok()) {
    base::LogError("{}", stored.status().message());
    return;
  }
  if (!*stored) return;  // an older version than the cache holds
  if (Error e = SyncVolume(volume)) {
    // A conflict means the object changed after it was read. That is ordinary in a system with
    // several writers, and the newer version arrives as an event of its own, so it does not count
    // as an error.
    if (apierrors::IsConflict(e)) {
      UNICORV_V(3)("could not sync volume {}: {}", base::strings::Quote(volume->ObjectMeta.Name), e.Text());
    } else {
      base::LogError("could not sync volume {}: {}", base::strings::Quote(volume->ObjectMeta.Name), e.Text());
    }
  }
}

void PersistentVolumeController::UpdateClaim(const ClaimRef& claim) {
  auto stored = StoreClaimUpdate(claim);
  if (!stored.ok()) {
    base::LogError("{}", stored.status().message());
    return;
  }
  // The cache already holds a newer claim, perhaps from the controller's own write; deciding on
  // this older one could undo it.
  if (!*stored) return;
  if (Error e = SyncClaim(claim)) {
    const std::string key = ClaimToClaimKey(*claim);
    if (apierrors::IsConflict(e)) {
      UNICORV_V(3)("could not sync claim {}: {}", base::strings::Quote(key), e.Text());
    } else {
      base::LogError("could not sync claim {}: {}", base::strings::Quote(key), e.Text());
    }
  }
}

bool PersistentVolumeController::VolumeWorker() {
  auto key = volume_queue_->Get();
  // No key means the queue was shut down, and false ends the worker's loop. Every other path
  // returns true, including those that failed.
  if (!key) {
    base::LogInfo("volume worker queue shutting down");
    return false;
  }
  {
    UNICORV_V(5)("volumeWorker[{}]", *key);
    // A volume's key is its name; a key that is no name is dropped.
    auto parts = cache::SplitMetaNamespaceKey(*key);
    if (!parts.ok()) {
      UNICORV_V(4)("error getting name of volume {} to get volume from informer: {}", base::strings::Quote(*key),
                   parts.status().message());
      // Done is due on this early exit as well: until it is called the queue regards the key as in
      // progress and holds back any later addition of it.
      volume_queue_->Done(*key);
      return true;
    }
    auto [volume, err] = volume_lister_.Get(parts->name);
    if (!err && volume) {
      UpdateVolume(volume);
    } else if (!apierrors::IsNotFound(err)) {
      UNICORV_V(2)("error getting volume {} from informer: {}", base::strings::Quote(*key), err.Text());
    } else {
      // The lister no longer has the object, so the cached copy is the last known state. It is
      // needed for its claim reference, which tells DeleteVolumeFromCache whom to wake.
      auto cached = volumes_.store()->GetByKey(*key);
      if (!cached.ok()) {
        UNICORV_V(2)("error getting volume {} from cache: {}", base::strings::Quote(*key), cached.status().message());
      } else if (!cached->second) {
        UNICORV_V(2)("deletion of volume {} was already processed", base::strings::Quote(*key));
      } else if (auto v = Typed<v1::PersistentVolume>(cached->first)) {
        DeleteVolumeFromCache(v);
      } else {
        base::LogError("expected volume, got {}", cached->first.Describe(true));
      }
    }
    volume_queue_->Done(*key);
  }
  return true;
}

// Runs the same steps as VolumeWorker for claims, except that both halves of the key are needed,
// since claim names are unique only within a namespace.
bool PersistentVolumeController::ClaimWorker() {
  auto key = claim_queue_->Get();
  if (!key) {
    base::LogInfo("claim worker queue shutting down");
    return false;
  }
  {
    UNICORV_V(5)("claimWorker[{}]", *key);
    auto parts = cache::SplitMetaNamespaceKey(*key);
    if (!parts.ok()) {
      UNICORV_V(4)("error getting namespace & name of claim {} to get claim from informer: {}",
                   base::strings::Quote(*key),
                   parts.status().message());
      claim_queue_->Done(*key);
      return true;
    }
    auto [claim, err] = claim_lister_.PersistentVolumeClaims(parts->ns).Get(parts->name);
    if (!err && claim) {
      UpdateClaim(claim);
    } else if (!apierrors::IsNotFound(err)) {
      UNICORV_V(2)("error getting claim {} from informer: {}", base::strings::Quote(*key), err.Text());
    } else {
      // The cached claim still carries the volume name that DeleteClaimFromCache queues.
      auto cached = claims_->GetByKey(*key);
      if (!cached.ok()) {
        UNICORV_V(2)("error getting claim {} from cache: {}", base::strings::Quote(*key), cached.status().message());
      } else if (!cached->second) {
        UNICORV_V(2)("deletion of claim {} was already processed", base::strings::Quote(*key));
      } else if (auto c = Typed<v1::PersistentVolumeClaim>(cached->first)) {
        DeleteClaimFromCache(c);
      } else {
        base::LogError("expected claim, got {}", cached->first.Describe(true));
      }
    }
    claim_queue_->Done(*key);
  }
  return true;
}

// Null has two meanings: with *err untouched the volume is simply not cached, and with *err set
// the lookup or conversion failed. *err is never cleared here, so the caller has to pass in an
// empty one.
VolumeRef PersistentVolumeController::CachedVolume(const std::string& name, Error* err) {
  auto found = volumes_.store()->GetByKey(name);
  if (!found.ok()) {
    *err = Error(found.status());
    return nullptr;
  }
  if (!found->second) return nullptr;
  auto v = Typed<v1::PersistentVolume>(found->first);
  if (!v) *err = Error(base::Internal(fmt::format("Cannot convert object from volume cache to volume {}!?: {}",
                                                  base::strings::Quote(name),
                                                  found->first.Describe())));
  return v;
}

void PersistentVolumeController::Event(const v1::PersistentVolume& v, const std::string& type,
                                       const std::string& reason, const std::string& message) {
  // Objects read through a typed client often come without kind and API version, yet an event has
  // to say what it is about. Both are set on a copy because the original may be shared with the
  // caches.
  auto copy = v;
  copy.TypeMeta.Kind = "PersistentVolume";
  copy.TypeMeta.APIVersion = "v1";
  recorder_->Event(machinery::runtime::Object::From(copy), type, reason, message);
}

void PersistentVolumeController::Event(const v1::PersistentVolumeClaim& c, const std::string& type,
                                       const std::string& reason, const std::string& message) {
  auto copy = c;
  copy.TypeMeta.Kind = "PersistentVolumeClaim";
  copy.TypeMeta.APIVersion = "v1";
  recorder_->Event(machinery::runtime::Object::From(copy), type, reason, message);
}

}  // namespace unicorv::pkg::controller::volume::persistentvolume
