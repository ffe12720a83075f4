/*
 * Keeps the process's table from random keys to the senders of relayed calls. Register adds a
 * sender and returns an Entry that owns the key, OwnerOr looks the key up, and the Entry's end
 * erases it, all under the table's one lock.
 */
#include "hoard/hoardserver/api/v3rpc/relayed_callers.h"

#include <openssl/rand.h>

#include <utility>

namespace unicorv::hoard::hoardserver::api::v3rpc {

RelayedCallers& RelayedCallers::Process() {
  static auto* table = new RelayedCallers();  // never destroyed: calls may end during exit
  return *table;
}

// Gives up the key held so far before taking the other's; clearing o.table_ keeps o's destructor
// from erasing the key just moved.
RelayedCallers::Entry& RelayedCallers::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    Drop();
    table_ = o.table_;
    key_ = std::move(o.key_);
    o.table_ = nullptr;
  }
  return *this;
}

void RelayedCallers::Entry::Drop() {
  if (table_ == nullptr) return;
  {
    base::MutexLock l(table_->mu_);
    table_->by_key_.erase(key_);
  }
  table_ = nullptr;
  key_.clear();
}

RelayedCallers::Entry RelayedCallers::Register(base::ShareOwner owner) {
  if (owner.name.empty()) return {};
  // 128 random bits: a client that sees no key cannot name one in use.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * sizeof(raw));
  // Two hex digits a byte, high half first: 0xAF becomes "af", and 16 bytes make 32 characters.
  for (unsigned char b : raw) key += {kHex[b >> 4], kHex[b & 15]};
  {
    base::MutexLock l(mu_);
    if (!by_key_.emplace(key, std::move(owner)).second) return {};
  }
  return Entry(this, std::move(key));
}

base::ShareOwner RelayedCallers::OwnerOr(std::optional<std::string_view> key, base::ShareOwner fallback) const {
  if (!key || key->empty()) return fallback;
  base::MutexLock l(mu_);
  auto it = by_key_.find(std::string(*key));
  return it != by_key_.end() ? it->second : std::move(fallback);
}

size_t RelayedCallers::Size() const {
  base::MutexLock l(mu_);
  return by_key_.size();
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
