#include "pkg/corvlet/eviction/evaluate.h"

#include <algorithm>

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

// The threshold's observation, or null with a warning.
const SignalObservation* Observed(const SignalObservations& obs, const Threshold& t) {
  auto it = obs.find(t.signal);
  if (it != obs.end()) return &it->second;
  base::LogWarning("eviction manager: no observation found for eviction signal {}", t.signal);
  return nullptr;
}

}  // namespace

std::vector<Threshold> ThresholdsMet(const std::vector<Threshold>& thresholds, const SignalObservations& obs,
                                     bool enforce_min_reclaim) {
  std::vector<Threshold> out;
  for (const auto& t : thresholds) {
    const SignalObservation* o = Observed(obs, t);
    if (o == nullptr) continue;
    Quantity q = GetThresholdQuantity(t.value, o->capacity);
    if (enforce_min_reclaim && t.min_reclaim) q.Add(GetThresholdQuantity(*t.min_reclaim, o->capacity));
    if (t.op == kOpLessThan && q.Cmp(o->available) > 0) out.push_back(t);
  }
  return out;
}

std::vector<Threshold> ThresholdsUpdatedStats(const std::vector<Threshold>& thresholds,
                                              const SignalObservations& obs, const SignalObservations& last) {
  std::vector<Threshold> out;
  for (const auto& t : thresholds) {
    const SignalObservation* o = Observed(obs, t);
    if (o == nullptr) continue;
    auto prev = last.find(t.signal);
    if (prev == last.end() || o->time.IsZero() || prev->second.time.Before(o->time))
      out.push_back(t);
  }
  return out;
}

ThresholdsObservedAt ThresholdsFirstObservedAt(const std::vector<Threshold>& thresholds,
                                               const ThresholdsObservedAt& last, TimePoint now) {
  ThresholdsObservedAt out;
  for (const auto& t : thresholds) {
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& e) { return e.first == t; });
    TimePoint at = it == last.end() ? now : it->second;
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == t; })) out.emplace_back(t, at);
  }
  return out;
}

std::vector<Threshold> ThresholdsMetGracePeriod(const ThresholdsObservedAt& observed_at, TimePoint now) {
  std::vector<Threshold> out;
  for (const auto& [t, at] : observed_at) {
    auto duration = now - at;
    if (duration < t.grace_period) {
      UNICORV_V(2)("eviction manager: eviction criteria not yet met for {}, duration: {}", FormatThreshold(t),
                   machinery::apis::meta::v1::Duration{
                       std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()}
                       .String());
      continue;
    }
    out.push_back(t);
  }
  return out;
}

bool HasNodeCondition(const std::vector<std::string>& conditions, std::string_view c) {
  return std::find(conditions.begin(), conditions.end(), c) != conditions.end();
}

std::vector<std::string> NodeConditions(const std::vector<Threshold>& thresholds) {
  std::vector<std::string> out;
  for (const auto& t : thresholds) {
    std::string c = SignalToNodeCondition(t.signal);
    if (!c.empty() && !HasNodeCondition(out, c)) out.push_back(std::move(c));
  }
  return out;
}

NodeConditionsObservedAt NodeConditionsLastObservedAt(const std::vector<std::string>& conditions,
                                                      const NodeConditionsObservedAt& last, TimePoint now) {
  NodeConditionsObservedAt out = last;
  for (const auto& c : conditions) out[c] = now;
  return out;
}

std::vector<std::string> NodeConditionsObservedSince(const NodeConditionsObservedAt& observed_at,
                                                     std::chrono::nanoseconds period, TimePoint now) {
  std::vector<std::string> out;
  for (const auto& [c, at] : observed_at)
    if (now - at < period) out.push_back(c);
  return out;
}

bool CompareThresholdValue(const ThresholdValue& a, const ThresholdValue& b) {
  if (a.quantity && b.quantity) return a.quantity->Cmp(*b.quantity) == 0;
  if (!a.quantity && !b.quantity) return a.percentage == b.percentage;
  return false;
}

bool HasThreshold(const std::vector<Threshold>& list, const Threshold& t) {
  return std::any_of(list.begin(), list.end(), [&](const Threshold& o) {
    return o.grace_period == t.grace_period && o.op == t.op && o.signal == t.signal &&
           CompareThresholdValue(o.value, t.value);
  });
}

std::vector<Threshold> MergeThresholds(const std::vector<Threshold>& a, const std::vector<Threshold>& b) {
  std::vector<Threshold> out = a;
  for (const auto& t : b)
    if (!HasThreshold(out, t)) out.push_back(t);
  return out;
}

std::vector<std::string> GetStarvedResources(const std::vector<Threshold>& thresholds) {
  std::vector<std::string> out;
  for (const auto& t : thresholds) {
    std::string r = SignalToResource(t.signal);
    if (!r.empty()) out.push_back(std::move(r));
  }
  return out;
}

bool IsSoftEvictionThresholds(const std::vector<Threshold>& thresholds, std::string_view resource) {
  for (const auto& t : thresholds)
    if (SignalToResource(t.signal) == resource && t.grace_period.count() == 0) return false;
  return true;
}

void DebugLogObservations(std::string_view prefix, const SignalObservations& obs) {
  if (!base::VEnabled(3)) return;
  for (const auto& [signal, o] : obs) {
    if (!o.time.IsZero())
      base::LogInfo("eviction manager: {}: signal={}, available: {}, capacity: {}, time: {}", prefix, signal,
                    o.available.String(), o.capacity.String(), o.time.String());
    else
      base::LogInfo("eviction manager: {}: signal={}, available: {}, capacity: {}", prefix, signal,
                    o.available.String(), o.capacity.String());
  }
}

void DebugLogThresholdsWithObservation(std::string_view prefix, const std::vector<Threshold>& thresholds,
                                       const SignalObservations& obs) {
  if (!base::VEnabled(3)) return;
  for (const auto& t : thresholds) {
    auto it = obs.find(t.signal);
    if (it == obs.end()) {
      base::LogInfo("eviction manager: {}: threshold [signal={}] had no observation", prefix, t.signal);
      continue;
    }
    base::LogInfo("eviction manager: {}: threshold [signal={}, quantity={}] observed {}", prefix, t.signal,
                  GetThresholdQuantity(t.value, it->second.capacity).String(), it->second.available.String());
  }
}

}  // namespace unicorv::pkg::corvlet::eviction
