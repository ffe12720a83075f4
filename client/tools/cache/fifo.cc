/*
 * Keeps just the latest object of each key, using the values and key order held by KeyedQueue.
 * Keys are computed before the lock is taken, so a key function's failure leaves the queue
 * unchanged. Every key in items_ also stands in queue_; the reverse need not hold, since a deleted
 * key stays queued until a pop skips it.
 */
#include <fmt/format.h>

#include "base/mutex.h"
#include "client/tools/cache/delta_fifo.h"

namespace unicorv::client::tools::cache {

FIFO::FIFO(KeyFunc key_func) : key_func_(std::move(key_func)) {}

base::Result<std::string> FIFO::KeyOf(const Item& obj) const {
  auto key = key_func_(obj);
  if (!key.ok()) return KeyError(obj, key.status());
  return key;
}

base::Status FIFO::Add(const Item& obj) {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  base::WriterLock lock(mu_);
  // Set directly, not through PopulateLocked: before the first Replace the count stays 0 and
  // HasSynced turns true, and later on a running count is left alone.
  populated_ = true;
  // A pending key keeps its place. One deleted while queued gets a second entry, and whichever
  // comes up first takes the value.
  if (!items_.count(key)) queue_.push_back(key);
  items_[key] = obj;
  WakeLocked();
  return base::OkStatus();
}

base::Status FIFO::Update(const Item& obj) { return Add(obj); }

base::Status FIFO::AddIfNotPresent(const Item& obj) {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  base::WriterLock lock(mu_);
  populated_ = true;
  AddIfNotPresentLocked(key, obj);
  return base::OkStatus();
}

base::Status FIFO::Delete(const Item& obj) {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  base::WriterLock lock(mu_);
  populated_ = true;
  items_.erase(key);  // the key stays queued; Pop skips it
  return base::OkStatus();
}

base::Result<std::pair<Item, bool>> FIFO::Get(const Item& obj) const {
  UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
  // GetByKey takes the lock itself, so it must not be held here.
  return GetByKey(key);
}

base::Result<std::pair<Item, bool>> FIFO::GetByKey(const std::string& key) const {
  base::ReaderLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::pair<Item, bool>{Item(), false};
  return std::pair<Item, bool>{it->second, true};
}

std::vector<Item> FIFO::List() const {
  base::ReaderLock lock(mu_);
  std::vector<Item> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

std::vector<std::string> FIFO::ListKeys() const {
  base::ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

base::Status FIFO::Replace(const std::vector<Item>& list, const std::string&) {
  // Built aside so that one object without a key fails the whole call before anything changes. Of
  // duplicates, the last wins.
  std::map<std::string, Item> items;
  for (const auto& obj : list) {
    UNICORV_ASSIGN_OR_RETURN(auto key, KeyOf(obj));
    items[key] = obj;
  }
  base::WriterLock lock(mu_);
  // Must come before the move below, which takes the contents of `items`.
  PopulateLocked(static_cast<int>(items.size()));
  items_ = std::move(items);
  queue_.clear();
  // The new queue order is the map's key order, not the order of `list`.
  for (const auto& [k, v] : items_) queue_.push_back(k);
  if (!queue_.empty()) WakeLocked();
  return base::OkStatus();
}

base::Status FIFO::Resync() {
  base::WriterLock lock(mu_);
  std::set<std::string> queued(queue_.begin(), queue_.end());
  for (const auto& [k, v] : items_) {
    if (!queued.count(k)) queue_.push_back(k);
  }
  if (!queue_.empty()) WakeLocked();
  return base::OkStatus();
}

std::pair<Item, base::Status> FIFO::PopImpl(const PopProcessFunc& process, bool wait) {
  // The value is the item itself, so both conversions pass it through, and a requeue stores the
  // same object again.
  return PopWith(
      process, [](Item&& v) { return std::move(v); }, [](const Item& item) { return item; }, wait);
}

}  // namespace unicorv::client::tools::cache
