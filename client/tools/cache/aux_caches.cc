/*
 * Holds two caches that adjust what a plain store would answer. MutationCache lays recent writes
 * over a backing store: Mutation remembers a write, and reads ask the store first and let Newer
 * choose between the two versions. ExpirationCache keeps its own entries and has no background
 * sweep; an old entry is dropped when GetOrExpire meets it. Each guards its state with its own
 * mu_.
 */
#include "client/tools/cache/aux_caches.h"

#include <charconv>
#include <set>

#include "base/log.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {

// An empty version counts as 0, so it is older than any positive one. An Item that holds no API
// object is an error.
base::Result<uint64_t> ObjectResourceVersion(const Item& obj) {
  const ObjectRef* ref = obj.object_ref();
  if (ref == nullptr || !*ref) return base::InvalidArgument("not an API object: " + obj.Describe());
  // Accessor takes a non-const object, hence the cast; the object is only read here.
  UNICORV_ASSIGN_OR_RETURN(auto* m, machinery::api::meta::Accessor(const_cast<runtime::Object&>(**ref)));
  const std::string& rv = m->ResourceVersion;
  if (rv.empty()) return uint64_t{0};
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(rv.data(), rv.data() + rv.size(), n);
  // The whole text must be consumed: "12a" stops at the "a" and fails, as do "-1" and a number too
  // large for 64 bits.
  if (ec != std::errc() || p != rv.data() + rv.size()) {
    return base::InvalidArgument("resource version \"" + rv + "\" is not an unsigned decimal number");
  }
  return n;
}

namespace {

// -1, 0 or 1; an unparsable side compares as equal (keeping the store's).
int Compare(const Item& a, const Item& b) {
  auto x = ObjectResourceVersion(a);
  auto y = ObjectResourceVersion(b);
  if (!x.ok() || !y.ok()) return 0;
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

bool IsObject(const Item& i) { return i.object_ref() != nullptr && *i.object_ref(); }

}  // namespace

MutationCache::MutationCache(std::shared_ptr<const Store> backing, std::shared_ptr<const Indexer> indexer,
                             base::clock::Duration ttl, bool include_adds, const base::clock::PassiveClock& clock)
    : backing_(std::move(backing)),
      indexer_(std::move(indexer)),
      ttl_(ttl),
      include_adds_(include_adds),
      writes_(100, clock) {}

// Called with mu_ held. With 5 stored and 7 remembered, the remembered write is returned; once the
// store holds 7 or later, the write is forgotten and the store's object is used.
Item MutationCache::Newer(const std::string& key, const Item& stored) {
  std::optional<Item> remembered = writes_.Get(key);
  if (!remembered || !IsObject(*remembered)) return stored;
  if (Compare(stored, *remembered) < 0) return *remembered;
  // The store has caught up.
  writes_.Remove(key);
  return stored;
}

base::Result<std::pair<Item, bool>> MutationCache::GetByKey(const std::string& key) {
  base::MutexLock l(mu_);
  UNICORV_ASSIGN_OR_RETURN(auto got, backing_->GetByKey(key));
  if (!got.second) {
    // Without include_adds_, a remembered write can only replace an object the store has, never
    // add one.
    if (!include_adds_) return std::pair<Item, bool>{Item(), false};
    // A write the store has not seen at all stays until its time-to-live
    // ends (comparing it with itself would forget it at the first read).
    std::optional<Item> remembered = writes_.Get(key);
    if (!remembered) return std::pair<Item, bool>{Item(), false};
    return std::pair<Item, bool>{*remembered, true};
  }
  if (IsObject(got.first)) return std::pair<Item, bool>{Newer(key, got.first), true};
  return std::pair<Item, bool>{got.first, true};
}

base::Result<std::vector<Item>> MutationCache::ByIndex(const std::string& name, const std::string& value) {
  base::MutexLock l(mu_);
  if (!indexer_) return base::Status(kErrNoIndexer);
  UNICORV_ASSIGN_OR_RETURN(auto keys, indexer_->IndexKeys(name, value));
  std::vector<Item> out;
  // Collects each key the index returned, even one whose object is gone by the lookup, so the
  // second loop does not add it again.
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    seen.insert(key);
    UNICORV_ASSIGN_OR_RETURN(auto got, indexer_->GetByKey(key));
    if (!got.second) continue;
    out.push_back(IsObject(got.first) ? Newer(key, got.first) : got.first);
  }
  if (include_adds_) {
    // Remembered writes are not in the index, so its own function is run on them to see whether
    // they belong under value.
    Indexers fns = indexer_->GetIndexers();
    auto fn = fns.find(name);
    for (const std::string& key : writes_.Keys()) {
      if (seen.count(key) != 0) continue;
      std::optional<Item> remembered = writes_.Get(key);
      if (!remembered) continue;  // expired
      if (fn == fns.end()) continue;
      auto values = fn->second(*remembered);
      if (!values.ok()) {
        UNICORV_V(4)("Unable to calculate an index entry for mutation cache entry {}: {}", key,
                     values.status().message());
        continue;
      }
      for (const std::string& v : *values) {
        if (v == value) {
          out.push_back(*remembered);
          // One match is enough; going on could add the same write twice.
          break;
        }
      }
    }
  }
  return out;
}

void MutationCache::Mutation(const Item& obj) {
  base::MutexLock l(mu_);
  auto key = DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    machinery::util::runtime::HandleError(key.status());
    return;
  }
  if (IsObject(obj)) {
    std::optional<Item> remembered = writes_.Get(*key);
    // Writes may be reported out of order: with 9 remembered, an 8 is ignored. An equal version is
    // stored again, with a fresh time-to-live.
    if (remembered && IsObject(*remembered) && Compare(*remembered, obj) > 0) return;
  }
  writes_.Add(*key, obj, ttl_);
}

std::unique_ptr<MutationCache> NewIntegerResourceVersionMutationCache(std::shared_ptr<const Store> backing,
                                                                      std::shared_ptr<const Indexer> indexer,
                                                                      base::clock::Duration ttl, bool include_adds) {
  return std::make_unique<MutationCache>(std::move(backing), std::move(indexer), ttl, include_adds);
}

ExpirationCache::ExpirationCache(KeyFunc key_func, base::clock::Duration ttl, base::clock::Clock& clock)
    : key_func_(std::move(key_func)), ttl_(ttl), clock_(clock) {}

std::pair<Item, bool> ExpirationCache::GetOrExpire(const std::string& key) const {
  base::MutexLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {Item(), false};
  // A ttl of zero or less turns expiry off. The comparison is strict: with a ttl of 10s, an entry
  // is still returned at exactly 10s and dropped after that.
  if (ttl_ > base::clock::Duration::zero() && clock_.Now() - it->second.stamp > ttl_) {
    UNICORV_V(4)("Entry {}: {} has expired", key, it->second.obj.Describe(true));
    entries_.erase(it);
    return {Item(), false};
  }
  return {it->second.obj, true};
}

base::Status ExpirationCache::Add(const Item& obj) {
  auto key = key_func_(obj);
  if (!key.ok()) return KeyError(obj, key.status());
  base::MutexLock l(mu_);
  // Adding an existing key replaces the object and restarts its age.
  entries_[*key] = Entry{obj, clock_.Now()};
  return base::OkStatus();
}

base::Status ExpirationCache::Delete(const Item& obj) {
  auto key = key_func_(obj);
  if (!key.ok()) return KeyError(obj, key.status());
  base::MutexLock l(mu_);
  entries_.erase(*key);
  return base::OkStatus();
}

base::Result<std::pair<Item, bool>> ExpirationCache::Get(const Item& obj) const {
  auto key = key_func_(obj);
  if (!key.ok()) return KeyError(obj, key.status());
  return GetOrExpire(*key);
}

base::Result<std::pair<Item, bool>> ExpirationCache::GetByKey(const std::string& key) const { return GetOrExpire(key); }

std::vector<Item> ExpirationCache::List() const {
  // Copied under the lock, which is then released, because GetOrExpire below takes mu_ itself.
  std::vector<Item> all;
  {
    base::MutexLock l(mu_);
    for (const auto& [k, e] : entries_) all.push_back(e.obj);
  }
  std::vector<Item> out;
  for (const Item& obj : all) {
    auto key = key_func_(obj);
    if (!key.ok()) {
      // Without a key its age cannot be looked up, so the object is listed as it is.
      out.push_back(obj);
      continue;
    }
    // Looked up afresh, so an entry deleted since the copy is left out and a replaced one appears
    // in its new form.
    auto [got, ok] = GetOrExpire(*key);
    if (ok) out.push_back(got);
  }
  return out;
}

// Does not check ages, so a key may be listed although its entry is due to expire at the next
// read.
std::vector<std::string> ExpirationCache::ListKeys() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, e] : entries_) out.push_back(k);
  return out;
}

base::Status ExpirationCache::Replace(const std::vector<Item>& list, const std::string&) {
  base::clock::Time now = clock_.Now();
  // Built aside and swapped in at the end: if one key fails, the old entries stay untouched. All
  // new entries share one stamp, and for a duplicate key the last object wins.
  std::map<std::string, Entry> fresh;
  for (const Item& obj : list) {
    auto key = key_func_(obj);
    if (!key.ok()) return KeyError(obj, key.status());
    fresh[*key] = Entry{obj, now};
  }
  base::MutexLock l(mu_);
  entries_.swap(fresh);
  return base::OkStatus();
}

}  // namespace unicorv::client::tools::cache
