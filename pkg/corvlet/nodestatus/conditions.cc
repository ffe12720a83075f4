/*
 * Writes a node's conditions in place, keeping the time of the last status change apart from the
 * time of the last check. The pressure and out-of-disk setters get their entry from one shared
 * helper, which adds a missing one as "Unknown", so a first report counts as a change and fires an
 * event. The ready setter builds a whole new condition and swaps it in. No state is held between
 * calls: the earlier status is read back from the node, so the node passed in must still carry its
 * previous conditions.
 */
#include "pkg/corvlet/nodestatus/conditions.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/reflect/print.h"

namespace unicorv::pkg::corvlet::nodestatus {
namespace {

struct Texts {
  const char *reason, *message, *event;
};

// The last condition of the type, or a new "Unknown" one appended.
v1::NodeCondition& LastOrNew(v1::Node& node, const char* type) {
  auto& list = node.Status.Conditions;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->Type == type) return *it;
  // The push may move the list's storage, so references taken into it earlier no longer hold.
  list.push_back(v1::NodeCondition{.Type = type, .Status = "Unknown"});
  return list.back();
}

void Pressure(v1::Node& node, const char* type, bool under, Texts yes, Texts no, metav1::Time now,
              const EventFunc& event) {
  auto& c = LastOrNew(node, type);
  // Set ahead of the early return, so a check that finds no change still moves the heartbeat.
  c.LastHeartbeatTime = now;
  const char* want = under ? "True" : "False";
  if (c.Status == want) return;
  const Texts& t = under ? yes : no;
  c.Status = want;
  c.Reason = t.reason;
  c.Message = t.message;
  c.LastTransitionTime = now;
  if (event) event(t.event);
}

// 64 bits hold nanoseconds since the epoch until the year 2262.
int64_t Nanos(const metav1::Time& t) { return t.UnixSeconds() * 1'000'000'000 + t.Nanos(); }

}  // namespace

void SetReadyCondition(v1::Node& node, const ReadyInputs& in, metav1::Time now, const EventFunc& event) {
  std::vector<std::string> errors = in.runtime_errors;
  // Runtime errors stay ahead of network errors in the joined message.
  errors.insert(errors.end(), in.network_errors.begin(), in.network_errors.end());
  v1::NodeCondition c{.Type = "Ready", .LastHeartbeatTime = now};
  if (errors.empty()) {
    c.Status = "True";
    c.Reason = "CorvletReady";
    c.Message = "corvlet is posting ready status";
    if (in.apparmor_enabled) c.Message += ". AppArmor enabled";
  } else {
    c.Status = "False";
    c.Reason = "CorvletNotReady";
    c.Message = base::strings::Join(errors, ",");
  }
  if (!in.soft_requirements_error.empty()) c.Message += ". WARNING: " + in.soft_requirements_error;
  for (auto& old : node.Status.Conditions) {
    if (old.Type != "Ready") continue;
    bool changed = old.Status != c.Status;
    // An unchanged status keeps its old transition time, while the rest of the entry is replaced,
    // so a new error text shows up without an event.
    c.LastTransitionTime = changed ? now : old.LastTransitionTime;
    old = c;
    if (changed) {
      if (c.Status != "True") base::LogInfo("Node became not ready: {}", machinery::reflect::FieldsText(c));
      if (event) event(c.Status == "True" ? "NodeReady" : "NodeNotReady");
    }
    return;
  }
  // With no earlier status to compare, the first "Ready" is appended without an event, even when
  // it is "False".
  c.LastTransitionTime = now;
  node.Status.Conditions.push_back(c);
}

void SetMemoryPressureCondition(v1::Node& node, bool under, metav1::Time now, const EventFunc& event) {
  Pressure(node, "MemoryPressure", under,
           {"CorvletHasInsufficientMemory", "corvlet has insufficient memory available", "NodeHasInsufficientMemory"},
           {"CorvletHasSufficientMemory", "corvlet has sufficient memory available", "NodeHasSufficientMemory"}, now,
           event);
}

void SetDiskPressureCondition(v1::Node& node, bool under, metav1::Time now, const EventFunc& event) {
  Pressure(node, "DiskPressure", under, {"CorvletHasDiskPressure", "corvlet has disk pressure", "NodeHasDiskPressure"},
           {"CorvletHasNoDiskPressure", "corvlet has no disk pressure", "NodeHasNoDiskPressure"}, now, event);
}

void SetOutOfDiskCondition(v1::Node& node, bool out_of_disk, metav1::Time now, std::chrono::nanoseconds frequency,
                           const EventFunc& event) {
  auto& c = LastOrNew(node, "OutOfDisk");
  c.LastHeartbeatTime = now;
  if (out_of_disk) {
    if (c.Status == "True") return;
    c.Status = "True";
    c.Reason = "CorvletOutOfDisk";
    c.Message = "out of disk space";
    c.LastTransitionTime = now;
    if (event) event("NodeOutOfDisk");
    return;
  }
  if (c.Status == "False") return;
  // Damps only the way back from "True". With a change at 100 s and a frequency of 300 s, a call
  // at 160 s is held back (60 < 300) and one at 400 s goes through (300 is not less than 300). An
  // "Unknown" entry does not wait.
  if (c.Status != "Unknown" && Nanos(now) - Nanos(c.LastTransitionTime) < frequency.count()) {
    base::LogInfo("Node condition status for OutOfDisk is false, but last transition time is less than {}",
                  metav1::Duration{frequency.count()}.String());
    return;
  }
  c.Status = "False";
  c.Reason = "CorvletHasSufficientDisk";
  c.Message = "corvlet has sufficient disk space available";
  c.LastTransitionTime = now;
  if (event) event("NodeHasSufficientDisk");
}

}  // namespace unicorv::pkg::corvlet::nodestatus
