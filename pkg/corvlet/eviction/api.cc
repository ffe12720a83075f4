#include "pkg/corvlet/eviction/api.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::Format;
using ::unicorv::machinery::api::resource::ParseQuantity;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct SignalInfo {
  const char* signal;
  const char* condition;
  const char* resource;
};
constexpr SignalInfo kSignals[] = {
    {kSignalMemoryAvailable, api::kNodeMemoryPressure, api::kResourceMemory},
    {kSignalAllocatableMemoryAvailable, api::kNodeMemoryPressure, api::kResourceMemory},
    {kSignalNodeFsAvailable, api::kNodeDiskPressure, kResourceNodeFs},
    {kSignalNodeFsInodesFree, api::kNodeDiskPressure, kResourceNodeFsInodes},
    {kSignalImageFsAvailable, api::kNodeDiskPressure, kResourceImageFs},
    {kSignalImageFsInodesFree, api::kNodeDiskPressure, kResourceImageFsInodes},
    {kSignalAllocatableNodeFsAvailable, api::kNodeDiskPressure, kResourceNodeFs},
};

const SignalInfo* Find(std::string_view s) {
  for (const auto& i : kSignals)
    if (s == i.signal) return &i;
  return nullptr;
}

// Every trailing "%" dropped, the rest a single-precision number, over 100.
// The number may carry a sign of either kind ("+10%" is ten percent).
base::Result<float> ParsePercentage(std::string_view v) {
  while (!v.empty() && v.back() == '%') v.remove_suffix(1);
  std::string_view digits = v;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  float f = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return base::InvalidArgument(fmt::format("parsing {}: {}", base::strings::Quote(v),
                                             ec == std::errc::result_out_of_range ? "value out of range"
                                                                                  : "invalid syntax"));
  return f / 100.0f;
}

base::Result<Threshold> ParseStatement(std::string_view statement) {
  auto parts = base::strings::Split(statement, '<');
  if (parts.size() != 2)
    return base::InvalidArgument(fmt::format(
        "invalid eviction threshold syntax {}, expected <signal><operator><value>", statement));
  Threshold t;
  t.signal = std::string(parts[0]);
  if (!IsValidSignal(t.signal)) return base::InvalidArgument(fmt::format("unsupported eviction signal {}", t.signal));
  std::string_view v = parts[1];
  if (v.ends_with('%')) {
    UNICORV_ASSIGN_OR_RETURN(float p, ParsePercentage(v));
    if (!(p > 0))  // "nan%" is no positive number either
      return base::InvalidArgument(
          fmt::format("eviction percentage threshold {} must be positive: {}", t.signal, v));
    t.value.percentage = p;
    return t;
  }
  UNICORV_ASSIGN_OR_RETURN(Quantity q, ParseQuantity(v));
  if (q.Sign() <= 0)
    return base::InvalidArgument(fmt::format("eviction threshold {} must be positive: {}", t.signal, q.String()));
  t.value.quantity = std::make_shared<const Quantity>(std::move(q));
  return t;
}

base::Result<std::vector<Threshold>> ParseStatements(std::string_view text) {
  std::vector<Threshold> out;
  if (text.empty()) return out;
  std::set<std::string> seen;
  for (auto piece : base::strings::Split(text, ',')) {
    UNICORV_ASSIGN_OR_RETURN(Threshold t, ParseStatement(piece));
    if (!seen.insert(t.signal).second)
      return base::InvalidArgument(fmt::format("found duplicate eviction threshold for signal {}", t.signal));
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::map<std::string, std::chrono::nanoseconds>> ParseGracePeriods(std::string_view text) {
  std::map<std::string, std::chrono::nanoseconds> out;
  if (text.empty()) return out;
  for (auto piece : base::strings::Split(text, ',')) {
    auto kv = base::strings::Split(piece, '=');
    if (kv.size() != 2)
      return base::InvalidArgument(
          fmt::format("invalid eviction grace period syntax {}, expected <signal>=<duration>", piece));
    std::string signal(kv[0]);
    if (!IsValidSignal(signal)) return base::InvalidArgument(fmt::format("unsupported eviction signal {}", signal));
    UNICORV_ASSIGN_OR_RETURN(metav1::Duration d, metav1::Duration::Parse(kv[1]));
    if (d.nanos < 0)
      return base::InvalidArgument(
          fmt::format("invalid eviction grace period specified: {}, must be a positive value", kv[1]));
    if (!out.emplace(signal, std::chrono::nanoseconds(d.nanos)).second)
      return base::InvalidArgument(fmt::format("duplicate eviction grace period specified for {}", signal));
  }
  return out;
}

base::Result<std::map<std::string, ThresholdValue>> ParseMinimumReclaims(std::string_view text) {
  std::map<std::string, ThresholdValue> out;
  if (text.empty()) return out;
  for (auto piece : base::strings::Split(text, ',')) {
    auto kv = base::strings::Split(piece, '=');
    if (kv.size() != 2)
      return base::InvalidArgument(
          fmt::format("invalid eviction minimum reclaim syntax: {}, expected <signal>=<value>", piece));
    std::string signal(kv[0]);
    if (!IsValidSignal(signal)) return base::InvalidArgument(fmt::format("unsupported eviction signal {}", signal));
    auto duplicate = [&] {
      return base::InvalidArgument(fmt::format("duplicate eviction minimum reclaim specified for {}", signal));
    };
    std::string_view v = kv[1];
    ThresholdValue tv;
    if (v.ends_with('%')) {
      UNICORV_ASSIGN_OR_RETURN(float p, ParsePercentage(v));
      if (!(p > 0))
        return base::InvalidArgument(
            fmt::format("eviction percentage minimum reclaim {} must be positive: {}", signal, v));
      if (out.contains(signal)) return duplicate();
      tv.percentage = p;
    } else {
      if (out.contains(signal)) return duplicate();
      UNICORV_ASSIGN_OR_RETURN(Quantity q, ParseQuantity(v));
      if (q.Sign() < 0)
        return base::InvalidArgument(fmt::format("negative eviction minimum reclaim specified for {}", signal));
      tv.quantity = std::make_shared<const Quantity>(std::move(q));
    }
    out.emplace(signal, std::move(tv));
  }
  return out;
}

std::vector<Threshold> AllocatableThresholds(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (k != kNodeAllocatableEnforcementKey) continue;
    std::vector<Threshold> out;
    for (const char* s : {kSignalAllocatableMemoryAvailable, kSignalAllocatableNodeFsAvailable}) {
      Threshold t;
      t.signal = s;
      t.value.quantity = std::make_shared<const Quantity>(Quantity::FromInt(0, Format::kBinarySI));
      t.min_reclaim = std::make_shared<const ThresholdValue>(
          ThresholdValue{.quantity = std::make_shared<const Quantity>(Quantity::FromInt(0, Format::kBinarySI))});
      out.push_back(std::move(t));
    }
    return out;
  }
  return {};
}

}  // namespace

bool IsValidSignal(std::string_view s) { return Find(s) != nullptr; }

std::string SignalToNodeCondition(std::string_view s) {
  auto* i = Find(s);
  return i ? i->condition : "";
}

std::string SignalToResource(std::string_view s) {
  auto* i = Find(s);
  return i ? i->resource : "";
}

std::string ResourceToSignal(std::string_view resource) {
  if (resource == kResourceNodeFs) return kSignalNodeFsAvailable;
  for (const auto& i : kSignals)
    if (resource == i.resource) return i.signal;
  return "";
}

Quantity GetThresholdQuantity(const ThresholdValue& v, const Quantity& capacity) {
  if (v.quantity) return *v.quantity;
  double amount = std::trunc(static_cast<double>(capacity.Value()) * static_cast<double>(v.percentage));
  // A percentage far above 100 (or "inf%") is more than an int64 holds:
  // the amount saturates rather than wrapping.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  int64_t n = amount >= kLimit    ? std::numeric_limits<int64_t>::max()
              : amount <= -kLimit ? std::numeric_limits<int64_t>::min()
              : std::isnan(amount) ? 0
                                   : static_cast<int64_t>(amount);
  return Quantity::FromInt(n, Format::kBinarySI);
}

base::Result<std::vector<Threshold>> ParseThresholdConfig(const std::vector<std::string>& allocatable_keys,
                                                          std::string_view hard, std::string_view soft,
                                                          std::string_view grace_periods,
                                                          std::string_view min_reclaims) {
  std::vector<Threshold> result = AllocatableThresholds(allocatable_keys);
  UNICORV_ASSIGN_OR_RETURN(auto hard_list, ParseStatements(hard));
  result.insert(result.end(), hard_list.begin(), hard_list.end());
  UNICORV_ASSIGN_OR_RETURN(auto soft_list, ParseStatements(soft));
  UNICORV_ASSIGN_OR_RETURN(auto periods, ParseGracePeriods(grace_periods));
  UNICORV_ASSIGN_OR_RETURN(auto reclaims, ParseMinimumReclaims(min_reclaims));
  for (auto& t : soft_list) {
    auto it = periods.find(t.signal);
    if (it == periods.end())
      return base::InvalidArgument(
          fmt::format("grace period must be specified for the soft eviction threshold {}", t.signal));
    t.grace_period = it->second;
  }
  result.insert(result.end(), soft_list.begin(), soft_list.end());
  for (auto& t : result) {
    auto it = reclaims.find(t.signal);
    if (it != reclaims.end()) t.min_reclaim = std::make_shared<const ThresholdValue>(it->second);
  }
  return result;
}

std::string FormatThresholdValue(const ThresholdValue& v) {
  if (v.quantity) return v.quantity->String();
  return fmt::format("{:f}%", v.percentage * 100.0f);
}

std::string FormatThreshold(const Threshold& t) {
  return fmt::format("threshold(signal={}, operator={}, value={{{} {}}}, gracePeriod={})", t.signal, t.op,
                     t.value.quantity ? t.value.quantity->String() : "<nil>", t.value.percentage,
                     metav1::Duration{t.grace_period.count()}.String());
}

}  // namespace unicorv::pkg::corvlet::eviction
