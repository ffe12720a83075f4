// The conditions of a replica set's status (and of a replication
// controller's, whose records have the same fields). Plain functions over
// the status record; none keeps state, and each touches only the record it
// is given.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/apis/meta/v1/types.h"

namespace unicorv::pkg::controller::replicaset {

// A condition of `type` with the given status, reason and message, changed
// at `now`.
template <typename Condition>
Condition NewReplicaSetCondition(std::string type, std::string status, std::string reason, std::string message,
                                 const ::unicorv::machinery::apis::meta::v1::Time& now) {
  Condition c;
  c.Type = std::move(type);
  c.Status = std::move(status);
  c.Reason = std::move(reason);
  c.Message = std::move(message);
  c.LastTransitionTime = now;
  return c;
}

// The conditions of other types than `type`, in their order.
template <typename Condition>
std::vector<Condition> FilterOutCondition(const std::vector<Condition>& conditions, std::string_view type) {
  std::vector<Condition> out;
  for (const auto& c : conditions) {
    if (c.Type != type) out.push_back(c);
  }
  return out;
}

// A copy of the first condition of `type`, or none.
template <typename Status>
auto GetCondition(const Status& status, std::string_view type)
    -> std::optional<typename decltype(Status::Conditions)::value_type> {
  for (const auto& c : status.Conditions) {
    if (c.Type == type) return c;
  }
  return std::nullopt;
}

// Puts `condition` in place of every condition of its type, at the end of
// the list; a condition of that type with the same status and reason is
// kept as it is (its time and message stay).
template <typename Status, typename Condition>
void SetCondition(Status& status, Condition condition) {
  auto current = GetCondition(status, condition.Type);
  if (current && current->Status == condition.Status && current->Reason == condition.Reason) return;
  auto kept = FilterOutCondition(status.Conditions, condition.Type);
  kept.push_back(std::move(condition));
  status.Conditions = std::move(kept);
}

// Drops every condition of `type`.
template <typename Status>
void RemoveCondition(Status& status, std::string_view type) {
  status.Conditions = FilterOutCondition(status.Conditions, type);
}

}  // namespace unicorv::pkg::controller::replicaset
