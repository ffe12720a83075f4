// Which thresholds the observations meet, for how long, which node
// conditions they raise and which resources they starve. No state: the
// manager keeps the maps between passes and swaps in what these return.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/corvlet/eviction/observations.h"

namespace unicorv::pkg::corvlet::eviction {

using TimePoint = std::chrono::system_clock::time_point;
// Thresholds by identity (a configured record) with the time first met.
using ThresholdsObservedAt = std::vector<std::pair<Threshold, TimePoint>>;
using NodeConditionsObservedAt = std::map<std::string, TimePoint>;

std::vector<Threshold> ThresholdsMet(const std::vector<Threshold>& thresholds, const SignalObservations& obs,
                                     bool enforce_min_reclaim);
// Those whose signal has a measurement newer than last pass's.
std::vector<Threshold> ThresholdsUpdatedStats(const std::vector<Threshold>& thresholds,
                                              const SignalObservations& obs, const SignalObservations& last);
ThresholdsObservedAt ThresholdsFirstObservedAt(const std::vector<Threshold>& thresholds,
                                               const ThresholdsObservedAt& last, TimePoint now);
std::vector<Threshold> ThresholdsMetGracePeriod(const ThresholdsObservedAt& observed_at, TimePoint now);

std::vector<std::string> NodeConditions(const std::vector<Threshold>& thresholds);
NodeConditionsObservedAt NodeConditionsLastObservedAt(const std::vector<std::string>& conditions,
                                                      const NodeConditionsObservedAt& last, TimePoint now);
std::vector<std::string> NodeConditionsObservedSince(const NodeConditionsObservedAt& observed_at,
                                                     std::chrono::nanoseconds period, TimePoint now);
bool HasNodeCondition(const std::vector<std::string>& conditions, std::string_view c);

std::vector<Threshold> MergeThresholds(const std::vector<Threshold>& a, const std::vector<Threshold>& b);
// Same grace period, operator, signal and value; the minimum reclaim aside.
bool HasThreshold(const std::vector<Threshold>& list, const Threshold& t);
bool CompareThresholdValue(const ThresholdValue& a, const ThresholdValue& b);

// One resource per threshold, repeats kept.
std::vector<std::string> GetStarvedResources(const std::vector<Threshold>& thresholds);
// False as soon as one threshold on the resource is hard.
bool IsSoftEvictionThresholds(const std::vector<Threshold>& thresholds, std::string_view resource);

void DebugLogObservations(std::string_view prefix, const SignalObservations& obs);
void DebugLogThresholdsWithObservation(std::string_view prefix, const std::vector<Threshold>& thresholds,
                                       const SignalObservations& obs);

}  // namespace unicorv::pkg::corvlet::eviction
