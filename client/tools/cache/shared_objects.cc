#include "client/tools/cache/shared_objects.h"

#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::client::tools::cache {

namespace meta = ::unicorv::machinery::api::meta;

namespace {

// Views into the held object, which outlives its entry, with their hash:
// made once, as the look-up, the insert and the release each need it.
struct Identity {
  const runtime::TypeInfo* type = nullptr;
  std::string_view ns, name, uid, rv;
  size_t hash = 0;
  friend bool operator==(const Identity& a, const Identity& b) {
    return a.hash == b.hash && a.type == b.type && a.rv == b.rv && a.name == b.name && a.ns == b.ns && a.uid == b.uid;
  }
};

struct IdentityHash {
  size_t operator()(const Identity& id) const { return id.hash; }
};

size_t HashOf(const Identity& id) {
  std::hash<std::string_view> h;
  size_t v = std::hash<const void*>()(id.type);
  for (std::string_view s : {id.ns, id.name, id.uid, id.rv}) v = v * 1000003u ^ h(s);
  return v;
}

bool IdentityOf(const runtime::Object& obj, Identity* id) {
  // The accessor only points into the object; nothing is written through it.
  auto m = meta::Accessor(const_cast<runtime::Object&>(obj));
  if (!m.ok() || (*m)->Name.empty() || (*m)->ResourceVersion.empty()) return false;
  *id = {obj.type(), (*m)->Namespace, (*m)->Name, (*m)->UID, (*m)->ResourceVersion};
  id->hash = HashOf(*id);
  return true;
}

}  // namespace

struct SharedObjects::State {
  struct Entry {
    ObjectRef obj;
    Identity id;
  };
  struct Slot {
    Entry* entry;
    std::weak_ptr<const Entry> hold;
  };
  struct alignas(64) Shard {
    mutable base::Mutex mu;
    std::unordered_map<Identity, Slot, IdentityHash> slots GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 32;
  std::array<Shard, kShards> shards;

  Shard& ShardOf(size_t hash) { return shards[(hash >> 7) % kShards]; }
};

namespace {

// Runs when the last holder of a shared object lets it go: its slot goes,
// unless a newer entry has taken the identity meanwhile.
struct Release {
  std::shared_ptr<SharedObjects::State> state;
  void operator()(const SharedObjects::State::Entry* e) const {
    auto& shard = state->ShardOf(e->id.hash);
    {
      base::MutexLock l(shard.mu);
      auto it = shard.slots.find(e->id);
      if (it != shard.slots.end() && it->second.entry == e) shard.slots.erase(it);
    }
    delete e;  // the object's teardown runs outside the lock
  }
};

}  // namespace

SharedObjects::SharedObjects() : state_(std::make_shared<State>()) {}
SharedObjects::~SharedObjects() = default;

SharedObjects& SharedObjects::Process() {
  static auto* table = new SharedObjects();  // lives as long as the process
  return *table;
}

ObjectRef SharedObjects::Share(ObjectRef obj) {
  Identity id;
  if (obj == nullptr || !IdentityOf(*obj, &id)) return obj;
  auto& shard = state_->ShardOf(id.hash);
  std::shared_ptr<const State::Entry> held;
  {
    base::MutexLock l(shard.mu);
    auto it = shard.slots.find(id);
    if (it != shard.slots.end()) held = it->second.hold.lock();
    if (held == nullptr) {
      // A new identity, or one whose last holder is letting go: this
      // object is its copy from now on.
      auto* e = new State::Entry{obj, id};
      std::shared_ptr<const State::Entry> fresh(e, Release{state_});
      if (it != shard.slots.end()) shard.slots.erase(it);
      shard.slots.emplace(e->id, State::Slot{e, fresh});
      return ObjectRef(fresh, e->obj.get());
    }
  }
  // Compared outside the lock: the held copy never changes. Decoders of
  // different wire forms may differ (type information, say); such a copy
  // stays the informer's own.
  if (held->obj.get() == obj.get() || *held->obj == *obj) return ObjectRef(held, held->obj.get());
  return obj;
}

size_t SharedObjects::Size() const {
  size_t n = 0;
  for (auto& s : state_->shards) {
    base::MutexLock l(s.mu);
    n += s.slots.size();
  }
  return n;
}

}  // namespace unicorv::client::tools::cache
