// Who sent the calls the client port relays to the gRPC server. They all
// reach it over the relay's own connection, so the server cannot tell
// their senders apart by the connection; nor by what the call carries,
// since a client handed over to the server sends whatever metadata it
// likes. The relay registers each call's sender under a random key only it
// knows and passes the key with the call; the server takes the sender by
// that key. A key the table does not hold (forged, ended, or none) names
// nobody: the call is the connection's, as any other.
//
// Thread safety: every method may be called from many threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/shares.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

// The metadata field a relayed call carries its sender's key in. A relay
// drops a field of this name its client sent.
inline constexpr std::string_view kRelayedForKey = "x-relayed-for";

class RelayedCallers {
 public:
  // The process's table: the relay and the gRPC server of each store in
  // the process share it (keys are random, so stores never meet).
  static RelayedCallers& Process();

  // A call's registration: its key names `owner` until it is destroyed
  // (the relayed call's end, however it ends). Empty key: nothing was
  // registered (no random source), the call stays the connection's.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& o) noexcept : table_(o.table_), key_(std::move(o.key_)) { o.table_ = nullptr; }
    Entry& operator=(Entry&& o) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { Drop(); }
    const std::string& key() const { return key_; }

   private:
    friend class RelayedCallers;
    Entry(RelayedCallers* table, std::string key) : table_(table), key_(std::move(key)) {}
    void Drop();
    RelayedCallers* table_ = nullptr;
    std::string key_;
  };

  // Registers `owner` under a new random key. An owner with no name is
  // not registered: the call stays the connection's.
  Entry Register(base::ShareOwner owner);

  // The owner registered under `key`, else `fallback` (the connection's).
  base::ShareOwner OwnerOr(std::optional<std::string_view> key, base::ShareOwner fallback) const;

  // How many calls are registered now.
  size_t Size() const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, base::ShareOwner> by_key_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
