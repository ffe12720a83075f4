/*
 * Collects the unprocessed changes of each object as a list of deltas under its key, and queues
 * each key once, so a consumer receives everything that happened to an object in one pop. Changes
 * are appended by QueueActionLocked, which also wakes consumers. Replace and Resync compare
 * against the known objects, if there are any, to produce deletions that were never seen and syncs
 * for objects with nothing pending. The pending deltas and the key queue share one lock, which
 * callers of the Locked methods must already hold for writing.
 */
#include "base/mutex.h"
#include "client/tools/cache/delta_fifo.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::client::tools::cache {

// Copies the item out from inside the callback and reports success, so it is not put back. If the
// callback never runs, the result is an empty item.
Item Pop(Queue& queue) {
  Item got;
  queue.Pop([&](const Item& item) -> Processed {
    got = item;
    return {};
  });
  return got;
}

DeltaFIFO::DeltaFIFO(KeyFunc key_func, std::shared_ptr<const KeyListerGetter> known_objects)
    : key_func_(std::move(key_func)), known_objects_(std::move(known_objects)) {}

// Deltas are keyed by their newest object, and a tombstone by the key it carries, so the key
// function is never given either. Deltas ending in a tombstone for "ns/a" give "ns/a" directly.
// Empty deltas have no object to key and are an error.
base::Result<std::string> DeltaFIFO::KeyOf(const Item& obj) const {
  const Item* target = &obj;
  if (const Deltas* d = obj.deltas()) {
    if (d->empty()) return KeyError(obj, base::Status(kErrZeroLengthDeltas));
    target = &d->back().Object;
  }
  if (const auto* t = target->tombstone()) return t->Key;
  auto key = key_func_(*target);
  if (!key.ok()) return KeyError(obj, key.status());
  return key;
}

namespace {

// Only a double deletion folds: the older one is kept unless it is a
// tombstone, in which case the real deletion wins.
void DedupDeltas(Deltas& d) {
  if (d.size() < 2) return;
  Delta& a = d[d.size() - 2];
  Delta& b = d[d.size() - 1];
  if (a.Type != kDeleted || b.Type != kDeleted) return;
  // With a tombstone followed by a deletion holding the real object, the second is copied over the
  // first and the pop then removes the duplicate, leaving one deletion with the object.
  if (a.Object.tombstone() != nullptr) a = b;
  d.pop_back();
}

}  // namespace

base::Status DeltaFIFO::QueueActionLocked(DeltaType type, const Item& obj) {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  auto it = items_.find(key);
  bool had = it != items_.end() && !it->second.empty();
  // A sync is ignored, with success, when the newest pending change is a deletion: [Added,
  // Deleted] stays as it is.
  if (type == kSync && had && it->second.back().Type == kDeleted) return base::OkStatus();
  Deltas d = had ? it->second : Deltas{};
  d.push_back(Delta{type, obj});
  DedupDeltas(d);
  // Queued only when nothing was pending, which keeps a key in the queue at most once. Three
  // changes to "ns/a" make one queue entry with three deltas, and the key keeps the place its
  // first change got.
  if (!had) queue_.push_back(key);
  items_[key] = std::move(d);
  WakeLocked();
  return base::OkStatus();
}

base::Status DeltaFIFO::Add(const Item& obj) {
  base::WriterLock lock(mu_);
  populated_ = true;
  return QueueActionLocked(kAdded, obj);
}

base::Status DeltaFIFO::Update(const Item& obj) {
  base::WriterLock lock(mu_);
  populated_ = true;
  return QueueActionLocked(kUpdated, obj);
}

// A deletion is dropped when nobody could have heard of the object: it has no entry here and the
// known objects, if given, do not hold it. The call still marks the queue as populated.
base::Status DeltaFIFO::Delete(const Item& obj) {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  base::WriterLock lock(mu_);
  populated_ = true;
  bool pending = items_.count(key) > 0;
  // Without known objects, a pending entry is the only sign that the object ever existed.
  if (known_objects_ == nullptr) {
    if (!pending) return base::OkStatus();
  } else {
    auto known = known_objects_->GetByKey(key);
    // A failed lookup does not suppress the deletion.
    if (known.ok() && !known->second && !pending) return base::OkStatus();
  }
  return QueueActionLocked(kDeleted, obj);
}

base::Status DeltaFIFO::AddIfNotPresent(const Item& obj) {
  const Deltas* d = obj.deltas();
  // Refused before the lock is taken, so a wrong argument does not mark the queue as populated.
  if (d == nullptr) return base::InvalidArgument("object must be of type deltas, but got: " + obj.Describe());
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  base::WriterLock lock(mu_);
  populated_ = true;
  AddIfNotPresentLocked(key, *d);
  return base::OkStatus();
}

base::Result<std::pair<Item, bool>> DeltaFIFO::Get(const Item& obj) const {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  return GetByKey(key);
}

base::Result<std::pair<Item, bool>> DeltaFIFO::GetByKey(const std::string& key) const {
  base::ReaderLock lock(mu_);
  auto it = items_.find(key);
  // A missing key is not an error: the caller gets an item with empty deltas, and false.
  if (it == items_.end()) return std::pair<Item, bool>{Item::FromDeltas({}), false};
  return std::pair<Item, bool>{Item::FromDeltas(it->second), true};
}

std::vector<Item> DeltaFIFO::List() const {
  base::ReaderLock lock(mu_);
  std::vector<Item> out;
  out.reserve(items_.size());
  // Shows the newest object of each key, so one whose deletion is still pending is listed too,
  // possibly as a tombstone.
  for (const auto& [k, d] : items_) {
    if (!d.empty()) out.push_back(d.back().Object);
  }
  return out;
}

std::vector<std::string> DeltaFIFO::ListKeys() const {
  base::ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, d] : items_) out.push_back(k);
  return out;
}

base::Status DeltaFIFO::Replace(const std::vector<Item>& list, const std::string&) {
  base::WriterLock lock(mu_);
  std::set<std::string> keys;
  for (const auto& obj : list) {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    keys.insert(key);
    if (auto s = QueueActionLocked(kSync, obj); !s.ok()) return s.WithContext("couldn't enqueue object");
  }
  if (known_objects_ == nullptr) {
    // Collected first and queued afterwards, because QueueActionLocked writes to the map this loop
    // is walking. With a and b pending and a list of only a, b gets a tombstone around its last
    // object.
    std::vector<std::pair<std::string, Item>> gone;
    for (const auto& [k, d] : items_) {
      if (!keys.count(k)) gone.emplace_back(k, d.empty() ? Item() : d.back().Object);
    }
    for (auto& [k, last] : gone) {
      UNICORV_RETURN_IF_ERROR(QueueActionLocked(kDeleted, Item::Tombstone(k, std::move(last))));
    }
    PopulateLocked(static_cast<int>(keys.size()));
    return base::OkStatus();
  }
  // Counts the deletions made up for known keys that the list lacks. For a list of a, a, c and
  // known objects a and b, there are two distinct keys and one deletion for b, so PopulateLocked
  // gets 3.
  int queued_deletions = 0;
  for (const auto& k : known_objects_->ListKeys()) {
    if (keys.count(k)) continue;
    Item last;
    auto known = known_objects_->GetByKey(k);
    if (!known.ok()) {
      base::LogError("Unexpected error {} during lookup of key {}, placing DeleteFinalStateUnknown marker without object",
                     known.status().message(), k);
    } else if (!known->second) {
      base::LogInfo("Key {} does not exist in known objects store, placing DeleteFinalStateUnknown marker without object",
                    k);
    } else {
      last = known->first;
    }
    ++queued_deletions;
    UNICORV_RETURN_IF_ERROR(QueueActionLocked(kDeleted, Item::Tombstone(k, std::move(last))));
  }
  // Keys, not items: a list naming a key twice queues it once, and a count
  // of items would leave the queue unsynced until unrelated pops.
  PopulateLocked(static_cast<int>(keys.size()) + queued_deletions);
  return base::OkStatus();
}

base::Status DeltaFIFO::Resync() {
  base::WriterLock lock(mu_);
  // Without known objects there is nothing to confirm.
  if (known_objects_ == nullptr) return base::OkStatus();
  for (const auto& k : known_objects_->ListKeys()) {
    UNICORV_RETURN_IF_ERROR(SyncKeyLocked(k));
  }
  return base::OkStatus();
}

// Lookup failures and vanished keys are logged and reported as success, so that one such key does
// not end Resync's pass over the others.
base::Status DeltaFIFO::SyncKeyLocked(const std::string& key) {
  auto known = known_objects_->GetByKey(key);
  if (!known.ok()) {
    base::LogError("Unexpected error {} during lookup of key {}, unable to queue object for sync",
                   known.status().message(), key);
    return base::OkStatus();
  }
  if (!known->second) {
    base::LogInfo("Key {} does not exist in known objects store, unable to queue object for sync", key);
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(auto id, KeyOf(known->first));
  // A pending change already brings the object to the consumer. A sync queued behind it would
  // carry the known store's copy, which may be older than that change.
  if (auto it = items_.find(id); it != items_.end() && !it->second.empty()) return base::OkStatus();
  if (auto s = QueueActionLocked(kSync, known->first); !s.ok()) return s.WithContext("couldn't queue object");
  return base::OkStatus();
}

// Hands PopWith the two conversions between stored deltas and the item a consumer sees. The second
// dereferences the item's deltas, so it must be given an item that holds some, as those made by
// the first do.
std::pair<Item, base::Status> DeltaFIFO::PopImpl(const PopProcessFunc& process, bool wait) {
  return PopWith(
      process, [](Deltas&& d) { return Item::FromDeltas(std::move(d)); },
      [](const Item& item) { return *item.deltas(); }, wait);
}

}  // namespace unicorv::client::tools::cache
