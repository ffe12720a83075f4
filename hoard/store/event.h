// Events of the v2 key tree: the record every tree operation returns, the
// external form of a node inside it, and their JSON text, which clients read.
//
// Thread safety: plain values. Events handed out by the store are shared and
// immutable (EventPtr); callers that need to change one take a Clone().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hoard/store/clock.h"

namespace unicorv::hoard::store {

inline constexpr const char* kGet = "get";
inline constexpr const char* kCreate = "create";
inline constexpr const char* kSet = "set";
inline constexpr const char* kUpdate = "update";
inline constexpr const char* kDelete = "delete";
inline constexpr const char* kCompareAndSwap = "compareAndSwap";
inline constexpr const char* kCompareAndDelete = "compareAndDelete";
inline constexpr const char* kExpire = "expire";

// The external form of a node. JSON members, in this order, are written only
// when set: "key", "value", "dir", "expiration", "ttl", "nodes",
// "modifiedIndex", "createdIndex".
struct NodeExtern {
  std::string Key;
  std::optional<std::string> Value;  // files only; "" is written as ""
  bool Dir = false;
  std::optional<Time> Expiration;  // non-permanent nodes, written in UTC
  int64_t TTL = 0;                 // seconds remaining, rounded up
  std::vector<NodeExtern> Nodes;
  uint64_t ModifiedIndex = 0;
  uint64_t CreatedIndex = 0;

  NodeExtern Clone() const { return *this; }
  bool operator==(const NodeExtern&) const = default;
};

// Orders nodes by key, byte-wise ascending.
void SortNodes(std::vector<NodeExtern>& nodes);

struct Event {
  std::string Action;
  std::optional<NodeExtern> Node;
  std::optional<NodeExtern> PrevNode;
  uint64_t HoardIndex = 0;  // not in JSON; the HTTP layer sends it as a header
  bool Refresh = false;

  // "create", or "set" that replaced nothing.
  bool IsCreated() const;
  // The node's modified index.
  uint64_t Index() const { return Node ? Node->ModifiedIndex : 0; }
  // A deep copy without the refresh mark.
  Event Clone() const;
  void SetRefresh() { Refresh = true; }

  bool operator==(const Event&) const = default;
};

using EventPtr = std::shared_ptr<const Event>;

// {"action":..,"node":{..},"prevNode":{..},"refresh":true}, members left out
// when absent or false.
std::string EventToJson(const Event& e);
std::string NodeExternToJson(const NodeExtern& n);

}  // namespace unicorv::hoard::store
